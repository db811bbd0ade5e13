#pragma once

#include "app/startup.h"
#include "server_fixture.h"
#include "ui/navigator.h"

#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace palomir::test {

struct RootViewOptions {
    // The program's own preference store goes to a folder of the fixture; off where the test
    // hands the stores their files itself.
    bool ownPreferences = true;
    // The window's size and resize mode; off where the view is never shown.
    bool windowSize = true;
};

// The program's real root view, started as the program starts it against a test server: the
// backend's address and key in the environment, the start-up steps run into a new view.
class RootView {
public:
    using Options = RootViewOptions;
    enum class Wait { Active, Exposed };

    RootView() = default;
    RootView(const RootView&) = delete;
    RootView& operator=(const RootView&) = delete;
    ~RootView() { close(); }

    // Answers false, with the reason in `error`, when a start-up step fails.
    bool start(const ServerProcess& server, QString* error, Options options = {}) {
        qputenv("PALOMIR_BACKEND_URL", QByteArray::fromStdString(server.baseUrl()));
        qputenv("PALOMIR_BACKEND_KEY", kTestKey);
        if (options.ownPreferences)
            qputenv("XDG_CONFIG_HOME", m_prefs.path().toUtf8());
        m_view = std::make_unique<QQuickView>();
        if (options.windowSize) {
            m_view->setResizeMode(QQuickView::SizeRootObjectToView);
            m_view->resize(1280, 720);
        }
        return app::startUp(*m_view, m_objects, error);
    }

    // Shows the window and waits until it takes the keys (Active) or is only on screen.
    bool show(Wait wait = Wait::Active) {
        m_view->show();
        if (wait == Wait::Exposed)
            return QTest::qWaitForWindowExposed(m_view.get());
        return activate();
    }
    bool activate() {
        m_view->requestActivate();
        return QTest::qWaitForWindowActive(m_view.get());
    }

    // The view goes before the objects it binds to, and before the test stops the server.
    void close() { m_view.reset(); }

    QQuickView* view() const { return m_view.get(); }
    app::AppObjects& objects() { return m_objects; }
    const app::AppObjects& objects() const { return m_objects; }
    // The state of the page at `index` on the stack, if it is a T.
    template <typename T> T* routeState(int index) const {
        return qobject_cast<T*>(m_objects.navigator->route(index).state.get());
    }
    // A file in the folder of the program's preference store (with Options::ownPreferences).
    QString preferencesFile(const QString& name) const { return m_prefs.filePath(name); }

private:
    QTemporaryDir m_prefs;
    app::AppObjects m_objects;
    std::unique_ptr<QQuickView> m_view;
};

// Pictures of a window, in a folder removed at the end unless PALOMIR_KEEP_SHOTS=1 keeps them to
// look at.
class Screenshots {
public:
    Screenshots() {
        m_dir.setAutoRemove(!qEnvironmentVariableIsSet("PALOMIR_KEEP_SHOTS"));
        if (!m_dir.autoRemove())
            qInfo() << "screenshots in" << m_dir.path();
    }
    bool save(QQuickWindow* window, const QString& name) {
        return window->grabWindow().save(m_dir.filePath(name + ".png"));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace palomir::test
