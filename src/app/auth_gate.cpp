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

AuthGate::AuthGate(backend::BackendClient& client, ui::Navigator& navigator, QObject* parent)
    : QObject(parent), m_client(client), m_navigator(navigator),
      m_screen(decide(client.currentSession().has_value(), ProfileStore::activeId.has_value())) {
    m_lastUser = client.currentUserId();
    connect(&client, &backend::BackendClient::authStateChanged, this, &AuthGate::evaluate);
    connect(&m_navigator, &ui::Navigator::replaced, this, &AuthGate::onReplaced);
    m_navigator.replaceAll(ui::Route::Gate, makeState());
}

AuthGate::~AuthGate() = default;

QObject* AuthGate::state() const {
    if (m_navigator.depth() == 0)
        return nullptr;
    const auto& first = m_navigator.route(0);
    return first.page == ui::Route::Gate ? first.state.get() : nullptr;
}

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
    // While the session lasts the pages above the gate, or in its place, follow their own
    // course; when it ends they all go and the gate comes back alone.
    const bool gateAlone = m_navigator.depth() == 1 && state();
    if (!gateAlone) {
        if (!hasSession)
            show(next);
        return;
    }
    if (next != m_screen)
        show(next);
}

void AuthGate::show(Screen next) {
    const bool changed = next != m_screen;
    m_screen = next;
    // The view takes the old page down before the navigator lets go of the old state.
    m_navigator.replaceAll(ui::Route::Gate, makeState());
    if (changed)
        emit screenChanged();
}

void AuthGate::onReplaced(ui::Route::Page page, QObject* state) {
    emit stateChanged();
    if (page != ui::Route::Gate || state)
        return;
    // The gate was asked for without a screen (a page signed out): it makes its own, once the
    // view has shown the empty one.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_navigator.depth() == 1 && m_navigator.route(0).page == ui::Route::Gate &&
                !this->state())
                show(decide(m_client.currentSession().has_value(),
                            ProfileStore::activeId.has_value()));
        },
        Qt::QueuedConnection);
}

std::unique_ptr<QObject> AuthGate::makeState() {
    switch (m_screen) {
    case Screen::Login:
        return std::make_unique<screens::LoginState>(m_client);
    case Screen::ProfileSelection:
        return std::make_unique<screens::ProfileScreenState>(m_client, false);
    case Screen::Home:
        return std::make_unique<screens::HomeScreenState>(m_client);
    }
    return nullptr;
}

} // namespace palomir::app
