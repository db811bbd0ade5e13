#pragma once

#include <QObject>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::app {

// Chooses the first screen from the session and the active profile, on every auth event.
class AuthGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)

public:
    enum class Screen { Login, ProfileSelection, Home };
    Q_ENUM(Screen)

    static Screen decide(bool hasSession, bool hasActiveProfile);

    explicit AuthGate(backend::BackendClient& client, QObject* parent = nullptr);
    Screen screen() const { return m_screen; }

signals:
    // Only when the screen changes: an event that leads to the same screen keeps it as it is.
    void screenChanged();

private:
    void evaluate();

    backend::BackendClient& m_client;
    Screen m_screen;
};

} // namespace palomir::app
