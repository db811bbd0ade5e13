#pragma once

#include "ui/navigator.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::app {

// Chooses the first screen from the session and the active profile, on every auth event.
class AuthGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QObject* state READ state NOTIFY stateChanged)

public:
    enum class Screen { Login, ProfileSelection, Home };
    Q_ENUM(Screen)

    static Screen decide(bool hasSession, bool hasActiveProfile);

    // The gate is the navigator's first page, and the state of the screen it shows is that
    // page's state, owned by the navigator like any page's. A session that ends while other
    // pages are open brings the gate back as the only page.
    AuthGate(backend::BackendClient& client, ui::Navigator& navigator, QObject* parent = nullptr);
    ~AuthGate() override;
    Screen screen() const { return m_screen; }
    // The state object of the screen shown; null while the gate is not on the stack.
    QObject* state() const;

signals:
    // Only when the screen changes: an event that leads to the same screen keeps it as it is.
    void screenChanged();
    // The first page changed, and with it the gate's state or its absence.
    void stateChanged();

private:
    void evaluate();
    std::unique_ptr<QObject> makeState();
    // Shows `next` as the only page.
    void show(Screen next);
    void onReplaced(ui::Route::Page page, QObject* state);

    backend::BackendClient& m_client;
    ui::Navigator& m_navigator;
    std::optional<QString> m_lastUser;
    Screen m_screen;
};

} // namespace palomir::app
