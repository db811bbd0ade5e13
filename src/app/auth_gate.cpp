#include "auth_gate.h"

#include "backend/backend_client.h"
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
    connect(&client, &backend::BackendClient::authStateChanged, this, &AuthGate::evaluate);
}

void AuthGate::evaluate() {
    auto next = decide(m_client.currentSession().has_value(), ProfileStore::activeId.has_value());
    if (next == m_screen)
        return;
    m_screen = next;
    emit screenChanged();
}

} // namespace palomir::app
