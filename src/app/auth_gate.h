#pragma once

#include <QObject>

#include <memory>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::app {

// Chooses the first screen from the session and the active profile, on every auth event.
class AuthGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QObject* state READ state NOTIFY screenChanged)

public:
    enum class Screen { Login, ProfileSelection, Home };
    Q_ENUM(Screen)

    static Screen decide(bool hasSession, bool hasActiveProfile);

    explicit AuthGate(backend::BackendClient& client, QObject* parent = nullptr);
    ~AuthGate() override;
    Screen screen() const { return m_screen; }
    // The state object of the screen shown; null for the home screen, which the home issue owns.
    QObject* state() const { return m_state.get(); }

signals:
    // Only when the screen changes: an event that leads to the same screen keeps it as it is.
    void screenChanged();

private:
    void evaluate();
    void makeState();

    backend::BackendClient& m_client;
    Screen m_screen;
    std::unique_ptr<QObject> m_state;
};

} // namespace palomir::app
