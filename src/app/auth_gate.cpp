#include "auth_gate.h"

#include "backend/backend_client.h"
#include "login_screen.h"
#include "profile_screen.h"
#include "user_service.h"

namespace palomir::app {

AuthGate::Screen AuthGate::decide(bool hasSession, bool hasActiveProfile) {
    if (!hasSession)
        return Screen::Login;
    return hasActiveProfile ? Screen::Home : Screen::ProfileSelection;
}

AuthGate::AuthGate(backend::BackendClient& client, QObject* parent)
    : QObject(parent), m_client(client),
      m_screen(decide(client.currentSession().has_value(), ProfileStore::activeId.has_value())) {
    makeState();
    connect(&client, &backend::BackendClient::authStateChanged, this, &AuthGate::evaluate);
}

AuthGate::~AuthGate() = default;

void AuthGate::evaluate() {
    auto next = decide(m_client.currentSession().has_value(), ProfileStore::activeId.has_value());
    if (next == m_screen)
        return;
    m_screen = next;
    // The view still shows the old state until it reacts to the signal.
    if (m_state)
        m_state.release()->deleteLater();
    makeState();
    emit screenChanged();
}

void AuthGate::makeState() {
    switch (m_screen) {
    case Screen::Login:
        m_state = std::make_unique<screens::LoginState>(m_client);
        break;
    case Screen::ProfileSelection:
        m_state = std::make_unique<screens::ProfileScreenState>(m_client, false);
        break;
    case Screen::Home:
        m_state.reset();
        break;
    }
}

} // namespace palomir::app
