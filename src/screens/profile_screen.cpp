/*
 * Runs the profile choice page and the PIN check behind it. The public methods hand a coroutine to
 * detach(), so a call from the view does not wait for the network or a dialog. Choosing a profile
 * leads through the PIN dialog to ProfileStore and then to a new home page; a dialog that reports
 * a change leads back to a reload. Coroutines that use the page after a wait hold a QPointer to
 * it, because the page may be destroyed in the meantime.
 */
#include "profile_screen.h"

#include "backend/backend_client.h"
#include "detach.h"
#include "dialogs.h"
#include "home_screen.h"
#include "navigator.h"
#include "pin.h"
#include "profile_dialog.h"
#include "ui_context.h"

#include <QPointer>

namespace palomir::screens {

ProfileScreenState::ProfileScreenState(backend::BackendClient& client, bool switchUse,
                                       QObject* parent)
    : QObject(parent), m_client(client), m_switchUse(switchUse) {
    detach(_load(), "profile list");
}

QVariantList ProfileScreenState::profileList() const {
    QVariantList list;
    for (const auto& p : m_profiles) {
        list.append(QVariantMap{{"name", p.name},
                                {"colorTheme", p.color_theme},
                                {"avatar", p.avatar_url ? QVariant(*p.avatar_url) : QVariant()},
                                {"isKids", p.is_kids}});
    }
    return list;
}

void ProfileScreenState::select(int index) {
    // The view's index is checked against the current list, and the profile is passed by value, so
    // a reload during the PIN dialog cannot change which one is being chosen.
    if (index >= 0 && index < m_profiles.size())
        detach(_select(m_profiles.at(index)), "profile choice");
}

void ProfileScreenState::edit(int index) {
    if (index >= 0 && index < m_profiles.size())
        detach(_createOrEdit(m_profiles.at(index)), "profile edit");
}

void ProfileScreenState::create() {
    detach(_createOrEdit(std::nullopt), "profile creation");
}

void ProfileScreenState::logout() {
    detach(_logout(), "sign-out");
}

void ProfileScreenState::back() {
    // Unless the page was opened for switching profiles, this does nothing.
    if (m_switchUse && app::ui().navigator)
        app::ui().navigator->pop();
}

QCoro::Task<> ProfileScreenState::_load() {
    QPointer<ProfileScreenState> self(this);
    m_loading = true;
    emit changed();
    std::optional<QList<Profile>> loaded;
    try {
        loaded = co_await ProfilesService::list();
    } catch (const std::exception& e) {
        // The old list stays; the screen shows no message for it.
        qWarning("profile list failed: %s", e.what());
    }
    // Members may be touched again only after this test; the coroutine's own locals stay valid
    // either way.
    if (!self)
        co_return;
    if (loaded)
        m_profiles = *loaded;
    // Reached after a failure too, so the page does not stay in its loading state.
    m_loading = false;
    emit changed();
}

QCoro::Task<> ProfileScreenState::_select(Profile profile) {
    QPointer<ProfileScreenState> self(this);
    // A child profile opens without its PIN; editing one does ask for it, in _createOrEdit().
    if (profile.hasPin() && !profile.is_kids) {
        auto ok = co_await _askPin(profile);
        // The answer has three states: null, false and true. Comparing with a filled optional lets
        // only true pass.
        if (!self || ok != std::optional<bool>(true))
            co_return;
    }
    // The profile becomes the active one before the home state is constructed.
    ProfileStore::set(profile);
    if (self && app::ui().navigator)
        app::ui().navigator->replaceAll(QStringLiteral("Home"),
                                        std::make_unique<HomeScreenState>(m_client));
}

QCoro::Task<std::optional<bool>> ProfileScreenState::_askPin(Profile profile) {
    // The dialog gets a raw pointer to this local. Awaiting here, rather than returning the task,
    // keeps the state alive until the answer is in.
    PinDialogState state(profile);
    co_return co_await askPin(state);
}

QCoro::Task<std::optional<bool>> askPin(PinDialogState& state) {
    auto* dialogs = app::ui().dialogs;
    // Null stands for no answer, either because there is no dialog host or because open() gave no
    // result; callers treat it like a refusal.
    if (!dialogs)
        co_return std::nullopt;
    QVariantMap args{{"state", QVariant::fromValue<QObject*>(&state)}};
    QString kind = QStringLiteral("pin");
    auto result = co_await dialogs->open(kind, args);
    if (!result)
        co_return std::nullopt;
    co_return result->toBool();
}

QCoro::Task<> ProfileScreenState::_createOrEdit(std::optional<Profile> existing) {
    QPointer<ProfileScreenState> self(this);
    if (existing && existing->hasPin()) {
        auto ok = co_await _askPin(*existing);
        if (!self || ok != std::optional<bool>(true))
            co_return;
    }
    auto* dialogs = app::ui().dialogs;
    if (!dialogs)
        co_return;
    // Lives in the coroutine frame, so the pointer in the arguments holds until open() has
    // finished.
    ProfileDialogState state(existing);
    QVariantMap args{{"state", QVariant::fromValue<QObject*>(&state)}};
    QString kind = QStringLiteral("profile");
    auto result = co_await dialogs->open(kind, args);
    if (!self)
        co_return;
    if (result && result->toBool())
        co_await _load();
}

QCoro::Task<> ProfileScreenState::_logout() {
    QPointer<ProfileScreenState> self(this);
    try {
        co_await m_client.signOut();
    } catch (const std::exception& e) {
        qWarning("sign-out failed: %s", e.what());
    }
    // The local profile is cleared even when the server call failed or the page has gone: the
    // store does not belong to the page.
    ProfileStore::clear();
    if (self && app::ui().navigator)
        app::ui().navigator->popToFirst();
}

PinDialogState::PinDialogState(const Profile& profile, QObject* parent)
    : QObject(parent), m_title(QStringLiteral("PIN de \"") + profile.name + '"'),
      m_confirm(QStringLiteral("Entrar")), m_pinHash(profile.pin_hash) {}

PinDialogState::PinDialogState(std::optional<QString> parentsPinHash, QObject* parent)
    : QObject(parent), m_title(QStringLiteral("PIN dos pais")),
      m_message(QStringLiteral("Digite o PIN para sair do modo infantil.")),
      m_confirm(QStringLiteral("OK")), m_pinHash(std::move(parentsPinHash)) {}

// A match returns true and changes nothing. A mismatch sets the error text and signals it, and the
// state can be submitted again.
bool PinDialogState::submit(const QString& pin) {
    if (verifyPin(pin, m_pinHash))
        return true;
    m_error = QStringLiteral("PIN incorreto");
    emit changed();
    return false;
}

} // namespace palomir::screens
