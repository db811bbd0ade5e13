#include "ui/style/style.h"

#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>

namespace palomir::ui {
namespace {

// Screens import the Material module directly (for its attached properties), which shadows any
// style set by name; redirecting the control files themselves reaches every screen.
class StyleInterceptor : public QQmlAbstractUrlInterceptor {
public:
    QUrl intercept(const QUrl& url, DataType type) override {
        if (type != QmlFile)
            return url;
        static const QString kMaterial = QStringLiteral("/QtQuick/Controls/Material/");
        static const QStringList kStyled{"Button.qml",    "CheckBox.qml",  "ComboBox.qml",
                                         "Menu.qml",      "ScrollBar.qml", "Switch.qml",
                                         "TextField.qml", "ToolButton.qml"};
        const QString path = url.path();
        const auto slash = path.lastIndexOf('/');
        const QString name = path.mid(slash + 1);
        if (slash < 0 || !kStyled.contains(name) ||
            path.left(slash + 1).right(kMaterial.size()) != kMaterial)
            return url;
        return QUrl(QStringLiteral("qrc:/PalomirStyle/") + name);
    }
};

} // namespace

void installStyle(QQmlEngine& engine) {
    static StyleInterceptor interceptor;
    engine.addUrlInterceptor(&interceptor);
}

} // namespace palomir::ui
