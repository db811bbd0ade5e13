// palomir: opens the main window and runs the application module from the data folder in it.
#include <QDir>
#include <QGuiApplication>
#include <QLibrary>
#include <QQuickView>
#include <QQuickWindow>

#ifdef Q_OS_WIN
#include "win32_helpers.h"
#endif

#include "version.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The module's entry: sets the view's content up; answers false when it cannot.
using AppEntry = bool (*)(QQuickView* view, int argc, const char* const* argv);

// QLibrary adds the platform's prefix and suffix: data/libapp.so, data/app.dll. A build folder
// keeps the module in data/ beside the program, an installed tree where its install rules put it.
QString modulePath() {
    const QDir dir(QCoreApplication::applicationDirPath());
    return dir.filePath(dir.exists("data") ? QStringLiteral("data/app")
                                           : QStringLiteral(PALOMIR_INSTALLED_MODULE "/app"));
}

int failToCreateView() {
    std::fputs("Failed to create view controller.\n", stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    palomir::win32::attachConsole();
#endif
    // Answered before the application exists: it needs no display and no module.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("PALOMIR %s\n", palomir::kVersion);
        return 0;
    }
#ifdef Q_OS_WIN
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
    palomir::win32::followSystemTheme(view.winId());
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
