#include "app/auth_gate.h"

#include "platform/backend/backend_client.h"
#include "screens/home/home_screen.h"
#include "screens/login/login_screen.h"
#include "screens/profiles/profile_screen.h"
#include "services/user_service.h"
#include "ui/navigator.h"

namespace palomir::app {

AuthGate::Screen AuthGate::decide(bool hasSession, bool hasActiveProfile) {
    if (!hasSession)
        return Screen::Login;
    return hasActiveProfile ? Screen::Home : Screen::ProfileSelection;
}

AuthGate::AuthGate(backend::BackendClient& client, ui::Navigator* navigator, QObject* parent)
    : QObject(parent), m_client(client), m_navigator(navigator),
      m_screen(decide(client.currentSession().has_value(), ProfileStore::activeId.has_value())) {
    m_lastUser = client.currentUserId();
    makeState();
    connect(&client, &backend::BackendClient::authStateChanged, this, &AuthGate::evaluate);
    if (m_navigator)
        connect(m_navigator, &ui::Navigator::replaced, this,
                [this](ui::Route::Page page, QObject*) { onReplaced(page); });
}

AuthGate::~AuthGate() = default;

void AuthGate::evaluate() {
    const bool hasSession = m_client.currentSession().has_value();
    if (!hasSession) {
        FavoritesStore::ids.clear();
        AccountInfo::clear();
    } else {
        // The profile kept over a lost session opens home again for the same account only.
        auto user = m_client.currentUserId();
        if (m_lastUser && user && *m_lastUser != *user)
            ProfileStore::clear();
        m_lastUser = user;
    }
    auto next = decide(hasSession, ProfileStore::activeId.has_value());
    const bool otherPages =
        m_navigator && (m_navigator->depth() != 1 || m_navigator->route(0).page != ui::Route::Gate);
    if (otherPages) {
        // While the session lasts the pages above follow their own course; when it ends they all
        // go and the gate comes back alone.
        if (hasSession)
            return;
        m_screen = next;
        switchState();
        m_navigator->replaceAll(ui::Route::Gate, nullptr);
        return;
    }
    if (next == m_screen && m_state)
        return;
    m_screen = next;
    switchState();
}

void AuthGate::onReplaced(ui::Route::Page page) {
    if (page != ui::Route::Gate) {
        // Another page took the whole stack (a profile was chosen): nothing of the gate runs on.
        // Queued: the view lets go of the gate's page when it handles the same signal, after this.
        if (m_state)
            QMetaObject::invokeMethod(m_state.release(), &QObject::deleteLater,
                                      Qt::QueuedConnection);
        return;
    }
    if (m_state)
        return;
    m_screen = decide(m_client.currentSession().has_value(), ProfileStore::activeId.has_value());
    makeState();
    emit screenChanged();
}

void AuthGate::switchState() {
    // The old state goes after the view has let go of its page (deleted in the order posted).
    std::unique_ptr<QObject> old = std::move(m_state);
    makeState();
    emit screenChanged();
    if (old)
        old.release()->deleteLater();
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
        m_state = std::make_unique<screens::HomeScreenState>(m_client);
        break;
    }
}

} // namespace palomir::app
