#include "entry.h"

#include <QQmlEngine>
#include <QQuickView>

namespace palomir::app {

bool start(QQuickView& view) {
    // Qt 6.4 resolves the module's QML types only with the resource root on the import path.
    view.engine()->addImportPath("qrc:/");
    view.setSource(QUrl("qrc:/Palomir/qml/Main.qml"));
    return view.status() == QQuickView::Ready && view.rootObject();
}

} // namespace palomir::app
