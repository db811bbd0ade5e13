#include "platform/backend/backend_client.h"
#include "platform/detach.h"
#include "screens/common/pin_dialog.h"
#include "screens/home/home_screen.h"
#include "screens/routes.h"
#include "ui/dialogs.h"
#include "ui/ui_context.h"

#include <QPointer>

// The home screen's user menu and the pages it leads to.
namespace palomir::screens {

void HomeScreenState::linkList() {
    pushConnect();
}

void HomeScreenState::pushConnect() {
    if (!ui::context().navigator)
        return;
    // The catalog loads again once the link screen is closed, whatever its outcome.
    m_loadOnReturn = true;
    ++m_openSerial;
    openConnect(m_client);
}

void HomeScreenState::userMenu() {
    detach(_userMenu(), "user menu");
}

QCoro::Task<> HomeScreenState::_userMenu() {
    QPointer<HomeScreenState> self(this);
    auto* dialogs = ui::context().dialogs;
    if (!dialogs)
        co_return;
    ui::MenuHeader header{ProfileStore::activeName.value_or(QStringLiteral("?")),
                          ProfileStore::activeName.value_or(QStringLiteral("Perfil")),
                          profileColor(), profileAvatar()};
    auto entry = co_await dialogs->menu(std::move(header));
    if (!self || !entry)
        co_return;
    ++m_openSerial;
    switch (*entry) {
    case ui::MenuEntry::Connect:
        pushConnect();
        break;
    case ui::MenuEntry::Switch:
        if (ProfileStore::activeKids && ProfileStore::activePinHash) {
            auto ok = co_await _askParentPin();
            if (!self || ok != std::optional<bool>(true))
                co_return;
        }
        openProfileSwitch(m_client);
        break;
    case ui::MenuEntry::Requests:
        openRequests();
        break;
    case ui::MenuEntry::Settings:
        openSettings();
        break;
    case ui::MenuEntry::Logout: {
        // "Sair" ends the session of every profile: a kids profile needs the parents' PIN first,
        // and the viewer confirms.
        if (ProfileStore::activeKids && ProfileStore::activePinHash) {
            auto ok = co_await _askParentPin();
            if (!self || ok != std::optional<bool>(true))
                co_return;
        }
        auto* confirming = ui::context().dialogs;
        if (!confirming)
            co_return;
        const bool leave = co_await confirming->confirm(
            QStringLiteral("Sair da conta"),
            QStringLiteral("Todos os perfis deste aparelho saem da conta juntos."),
            QStringLiteral("Sair"), QStringLiteral("Cancelar"));
        if (!self || !leave)
            co_return;
        co_await _signOut();
        break;
    }
    }
}

QCoro::Task<> HomeScreenState::_signOut() {
    QPointer<HomeScreenState> self(this);
    backend::BackendClient& client = m_client;
    ProfileStore::clear();
    try {
        co_await client.signOut();
    } catch (const std::exception& e) {
        qWarning("[HomeScreen] sair: %s", e.what());
    }
    // The gate answers the sign-out by taking the whole stack; this covers a client that did
    // not report it.
    if (self)
        showGate(this);
}

QCoro::Task<std::optional<bool>> HomeScreenState::_askParentPin() {
    PinDialogState state(ProfileStore::activePinHash);
    co_return co_await askPin(state);
}

} // namespace palomir::screens
