/*
 * Brings the application up in one pass: process-wide services and the backend client, then the
 * interface objects, then the QML engine's settings, and last the root page. The long-lived
 * interface objects are kept in the caller's AppObjects, while the UI context and the QML context
 * hold plain pointers to them. The order matters, since later steps read what earlier ones have
 * set. A page that does not load and a thrown standard exception both end as false with a text.
 */
#include "app/startup.h"

#include "app/auth_gate.h"
#include "app/window_scale.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/media/media_engine.h"
#include "platform/window_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/style/style.h"
#include "ui/theme.h"
#include "ui/ui_context.h"
#include "widgets/activate_keys.h"
#include "widgets/image_cache.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QStandardPaths>

namespace palomir::app {

// Constructor and destructor are defined here because the header just forward-declares the types
// its unique_ptr members delete.
AppObjects::AppObjects() = default;
AppObjects::~AppObjects() {
    // Runs before the members are destroyed, so the shared context does not keep pointers to
    // deleted objects. The members then go in reverse order of declaration, the gate before the
    // navigator it refers to.
    ui::context() = {};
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
        // Blocks until the client has finished initializing. The gate's constructor reads the
        // session and the active profile to choose its first screen, so this and the profile load
        // must come before it.
        QCoro::waitFor(client->initialize());
        ProfileStore::load();

        // Must exist before the gate, whose constructor already places its page on the navigator.
        objects.navigator = std::make_unique<ui::Navigator>();
        objects.messenger = std::make_unique<ui::Messenger>();
        objects.dialogs = std::make_unique<ui::Dialogs>();
        objects.theme = std::make_unique<ui::Theme>();
        ui::context() = {objects.navigator.get(), objects.messenger.get(), objects.dialogs.get()};
        ui::presentUpdateDownloads();
        // The session gate is the first page; every other screen is pushed over it.
        objects.gate = std::make_unique<AuthGate>(*client, *objects.navigator);

        // Dark Material with the signature red; popups take these from the style, not the root.
        QQuickStyle::setStyle("Material");
        // The Material style takes its defaults from these variables when it is first used, so
        // they have to be set before the QML is loaded.
        qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
        qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", objects.theme->accent.name().toLatin1());
        qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", objects.theme->accent.name().toLatin1());
        qputenv("QT_QUICK_CONTROLS_MATERIAL_BACKGROUND", objects.theme->surface.name().toLatin1());
        widgets::installActivateKeys(view);
        auto* engine = view.engine();
        ui::installStyle(*engine);
        ui::registerQmlContracts();
        // Lets QML name the gate's Screen values, as in GateScreen.Login, without being able to
        // create a gate.
        qmlRegisterUncreatableMetaObject(AuthGate::staticMetaObject, "Palomir.Ui", 1, 0,
                                         "GateScreen", QStringLiteral("names only"));
        widgets::installImageCache(
            *engine, QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/images");
        // Qt 6.4 resolves the module's QML types only with the resource root on the path.
        engine->addImportPath("qrc:/");
        // Set before the source is loaded, so the bindings in Main.qml find these names on their
        // first evaluation. The context does not take ownership.
        auto* context = engine->rootContext();
        context->setContextProperty("theme", objects.theme.get());
        context->setContextProperty("gate", objects.gate.get());
        context->setContextProperty("navigator", objects.navigator.get());
        context->setContextProperty("messenger", objects.messenger.get());
        context->setContextProperty("dialogs", objects.dialogs.get());
        context->setContextProperty("windowService", &WindowService::instance());
        view.setSource(QUrl("qrc:/Palomir/qml/Main.qml"));
        // A qrc source loads synchronously, so the status is already final here and the view's
        // errors can be collected at once.
        if (view.status() != QQuickView::Ready || !view.rootObject()) {
            if (error)
                for (const auto& e : view.errors())
                    *error += e.toString() + '\n';
            return false;
        }
        // Created after the load so that its first pass sizes the root item too. It makes itself a
        // child of the view, which deletes it; hence the plain pointer.
        objects.scale = new WindowScale(view, *objects.theme);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace palomir::app
