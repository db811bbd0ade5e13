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
    Q_PROPERTY(QObject* state READ state NOTIFY screenChanged)

public:
    enum class Screen { Login, ProfileSelection, Home };
    Q_ENUM(Screen)

    static Screen decide(bool hasSession, bool hasActiveProfile);

    // With a navigator, a session that ends while other pages are open brings the gate back as
    // the only page, and the gate lets go of its screen while other pages replace it.
    explicit AuthGate(backend::BackendClient& client, ui::Navigator* navigator = nullptr,
                      QObject* parent = nullptr);
    ~AuthGate() override;
    Screen screen() const { return m_screen; }
    // The state object of the screen shown; null while the gate is not on the stack.
    QObject* state() const { return m_state.get(); }

signals:
    // Only when the screen changes: an event that leads to the same screen keeps it as it is.
    void screenChanged();

private:
    void evaluate();
    void makeState();
    void switchState();
    void onReplaced(ui::Route::Page page);

    backend::BackendClient& m_client;
    ui::Navigator* m_navigator;
    std::optional<QString> m_lastUser;
    Screen m_screen;
    std::unique_ptr<QObject> m_state;
};

} // namespace palomir::app
