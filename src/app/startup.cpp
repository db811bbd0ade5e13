#include "startup.h"

#include "activate_keys.h"
#include "auth_gate.h"
#include "backend/backend_client.h"
#include "backend/shared.h"
#include "dialogs.h"
#include "image_cache.h"
#include "media/media_engine.h"
#include "messenger.h"
#include "navigator.h"
#include "style.h"
#include "theme.h"
#include "ui_context.h"
#include "user_service.h"
#include "window_service.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QStandardPaths>

namespace palomir::app {

AppObjects::AppObjects() = default;
AppObjects::~AppObjects() {
    ui() = {};
}

bool startUp(QQuickView& view, AppObjects& objects, QString* error) {
    try {
        // The preference store lives under these names: set before anything opens it.
        QCoreApplication::setOrganizationName(QStringLiteral("PALOMIR"));
        QCoreApplication::setApplicationName(QStringLiteral("palomir"));
        MediaEngine::initialize();
        WindowService::instance().initialize(&view);

        // One client for the whole run; it lives until the process ends.
        static auto* client = new backend::BackendClient(
            backend::BackendClient::Settings(backend::BackendClient::settingsFromEnvironment()),
            std::make_shared<KeychainStore>("palomir"));
        backend::setShared(client);
        QCoro::waitFor(client->initialize());
        ProfileStore::load();

        objects.navigator = std::make_unique<Navigator>();
        objects.messenger = std::make_unique<Messenger>();
        objects.dialogs = std::make_unique<Dialogs>();
        objects.gate = std::make_unique<AuthGate>(*client, objects.navigator.get());
        objects.theme = std::make_unique<Theme>();
        ui() = {objects.navigator.get(), objects.messenger.get(), objects.dialogs.get()};
        presentUpdateDownloads();
        // The session gate is the first page; every other screen is pushed over it.
        objects.navigator->push(QStringLiteral("Gate"), nullptr);

        // Dark Material with the signature red; popups take these from the style, not the root.
        QQuickStyle::setStyle("Material");
        qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
        qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", objects.theme->accent.name().toLatin1());
        qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", objects.theme->accent.name().toLatin1());
        qputenv("QT_QUICK_CONTROLS_MATERIAL_BACKGROUND", objects.theme->surface.name().toLatin1());
        widgets::installActivateKeys(view);
        auto* engine = view.engine();
        installStyle(*engine);
        widgets::installImageCache(
            *engine, QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/images");
        // Qt 6.4 resolves the module's QML types only with the resource root on the path.
        engine->addImportPath("qrc:/");
        auto* context = engine->rootContext();
        context->setContextProperty("theme", objects.theme.get());
        context->setContextProperty("gate", objects.gate.get());
        context->setContextProperty("navigator", objects.navigator.get());
        context->setContextProperty("messenger", objects.messenger.get());
        context->setContextProperty("dialogs", objects.dialogs.get());
        context->setContextProperty("windowService", &WindowService::instance());
        view.setSource(QUrl("qrc:/Palomir/qml/Main.qml"));
        if (view.status() != QQuickView::Ready || !view.rootObject()) {
            if (error)
                for (const auto& e : view.errors())
                    *error += e.toString() + '\n';
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace palomir::app
