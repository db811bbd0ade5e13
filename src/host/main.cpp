// palomir: opens the main window and runs the application module from the data folder in it.
#include <QDir>
#include <QGuiApplication>
#include <QLibrary>
#include <QQuickView>
#include <QQuickWindow>

#ifdef Q_OS_WIN
#include "win32_helpers.h"

#include <QAbstractNativeEventFilter>
#endif

#include <clocale>
#include <cstdio>
#include <vector>

namespace {

// The module's entry: sets the view's content up; answers false when it cannot.
using AppEntry = bool (*)(QQuickView* view, int argc, const char* const* argv);

QString modulePath() {
#ifdef Q_OS_WIN
    return QDir(QCoreApplication::applicationDirPath()).filePath("data/app.dll");
#else
    return QDir(QCoreApplication::applicationDirPath()).filePath("data/libapp.so");
#endif
}

#ifdef Q_OS_WIN
// Re-applies the title-bar theme when the system theme changes.
class ThemeFollower : public QAbstractNativeEventFilter {
public:
    explicit ThemeFollower(HWND window) : m_window(window) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        auto* msg = static_cast<MSG*>(message);
        if (msg->hwnd == m_window && palomir::win32::isThemeChangeMessage(msg->message))
            palomir::win32::applyTitleBarTheme(m_window);
        return false;
    }

private:
    HWND m_window;
};
#endif

int failToCreateView() {
    std::fputs("Failed to create view controller.\n", stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    palomir::win32::attachConsole();
    palomir::win32::ComApartment com;
#endif
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    // libmpv refuses any other numeric locale.
    std::setlocale(LC_NUMERIC, "C");

    QLibrary module(modulePath());
    auto entry = reinterpret_cast<AppEntry>(module.resolve("palomir_app_main"));
    if (!entry)
        return failToCreateView();

    QQuickView view;
    view.setTitle("palomir");
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setGeometry(10, 10, 1280, 720);

    // Arguments after the program name, as UTF-8, as the module expects them.
    std::vector<QByteArray> utf8;
    for (const QString& a : app.arguments().mid(1))
        utf8.push_back(a.toUtf8());
    std::vector<const char*> args;
    for (const auto& a : utf8)
        args.push_back(a.constData());
    if (!entry(&view, static_cast<int>(args.size()), args.data()))
        return failToCreateView();

#ifdef Q_OS_WIN
    auto hwnd = reinterpret_cast<HWND>(view.winId());
    palomir::win32::applyTitleBarTheme(hwnd);
    ThemeFollower follower(hwnd);
    app.installNativeEventFilter(&follower);
#endif

    // A hidden window never renders: show it transparent and reveal it on its first frame.
    view.setOpacity(0);
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view, [&view] { view.setOpacity(1); },
        Qt::SingleShotConnection);
    view.show();
    view.requestUpdate();
    return app.exec();
}
