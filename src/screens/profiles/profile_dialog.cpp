/*
 * Fills the profile dialog from an existing profile or from defaults, and writes the result back
 * through ProfilesService. save() and remove() check their conditions and start a coroutine;
 * success emits done(), while a failure shows a message and leaves the dialog open. While a save
 * is running, m_saving holds back a second save and a delete. After a wait the coroutines test a
 * QPointer before using members, as the dialog state may be gone by then.
 */
#include "screens/profiles/profile_dialog.h"

#include "platform/detach.h"
#include "services/pin.h"
#include "ui/dialogs.h"
#include "ui/ui_context.h"
#include "widgets/helpers.h"

#include <QPointer>

namespace palomir::screens {

ProfileDialogState::ProfileDialogState(std::optional<Profile> existing, QObject* parent)
    : QObject(parent), m_existing(std::move(existing)) {
    m_name = m_existing ? m_existing->name : QString();
    m_color = m_existing ? m_existing->color_theme : QStringLiteral("#E50914");
    m_avatarKey = m_existing ? widgets::avatarKeyFromUrl(m_existing->avatar_url) : std::nullopt;
    m_kids = m_existing && m_existing->is_kids;
    // The lock means a PIN on an ordinary profile. A child profile with a PIN starts with it off,
    // since m_kids alone already makes _save() require one.
    m_lock = m_existing && m_existing->hasPin() && !m_existing->is_kids;
    const auto languages = m_existing ? m_existing->languages() : TrackLanguages{};
    m_audioLanguages = TrackLanguages::joined(languages.audio).value_or(QString());
    m_subtitleLanguages = TrackLanguages::joined(languages.subtitles).value_or(QString());
}

QVariant ProfileDialogState::avatarKey() const {
    // No avatar becomes an invalid variant, which setAvatarKey() turns back into an absent key.
    return m_avatarKey ? QVariant(*m_avatarKey) : QVariant();
}

void ProfileDialogState::setAvatarKey(const QVariant& key) {
    std::optional<QString> next;
    if (key.isValid() && !key.isNull())
        next = key.toString();
    // Writing the same key again emits nothing, so a two-way binding settles.
    if (next == m_avatarKey)
        return;
    m_avatarKey = next;
    emit changed();
}

QString ProfileDialogState::pinHint() const {
    return m_existing && m_existing->hasPin() ? QStringLiteral("•••• (vazio = manter)")
                                              : QStringLiteral("PIN");
}

void ProfileDialogState::save() {
    if (canSave())
        detach(_save(), "profile save");
}

void ProfileDialogState::remove() {
    if (isEdit() && !m_saving)
        detach(_delete(), "profile delete");
}

QCoro::Task<> ProfileDialogState::_save() {
    QPointer<ProfileDialogState> self(this);
    m_saving = true;
    emit changed();
    std::optional<QString> avatar;
    if (m_avatarKey)
        avatar = QStringLiteral("icon:") + *m_avatarKey;
    std::optional<QString> pinHash;
    // A valid entry is hashed; otherwise a PIN the profile already has is kept, so an edit with
    // the field left empty does not lose it. With neither, the save stops. For an ordinary profile
    // without the lock the hash stays null.
    if (m_kids || m_lock) {
        if (isValidPin(m_pin))
            pinHash = hashPin(m_pin);
        else if (m_existing && m_existing->hasPin())
            pinHash = m_existing->pin_hash;
        if (!pinHash) {
            // Reset before leaving, or canSave() would stay false and the missing PIN could not be
            // supplied.
            m_saving = false;
            emit changed();
            ui::snack(m_kids ? QStringLiteral("Defina um PIN de 4 dígitos para o perfil infantil.")
                             : QStringLiteral("Defina uma senha de 4 dígitos para o perfil."));
            co_return;
        }
    }
    const QString name = m_name.trimmed();
    const TrackLanguages languages{TrackLanguages::split(m_audioLanguages),
                                   TrackLanguages::split(m_subtitleLanguages)};
    QString failure;
    std::optional<Profile> saved;
    try {
        if (m_existing)
            saved = co_await ProfilesService::update(m_existing->id, name, m_color, m_kids, avatar,
                                                     pinHash, languages);
        else
            saved =
                co_await ProfilesService::create(name, m_color, m_kids, avatar, pinHash, languages);
    } catch (const std::exception& e) {
        // Copied out because the exception ends with this block, and the message may be shown only
        // after the test of self.
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (saved) {
        // The player reads the active profile's languages for each title: a change counts from
        // the next one, without choosing the profile again. Its name and look follow that choice.
        if (ProfileStore::activeId == saved->id)
            ProfileStore::setLanguages(saved->languages());
        // m_saving stays true on success, so nothing can be saved again while the dialog closes.
        emit done();
        co_return;
    }
    m_saving = false;
    emit changed();
    ui::snack(QStringLiteral("Erro: ") + failure);
}

QCoro::Task<> ProfileDialogState::_delete() {
    QPointer<ProfileDialogState> self(this);
    auto* dialogs = ui::context().dialogs;
    if (!dialogs || !m_existing)
        co_return;
    QString text = QStringLiteral("Apagar \"") + m_existing->name +
                   QStringLiteral("\"? Histórico e favoritos serão perdidos.");
    const bool confirmed =
        co_await dialogs->confirm(QStringLiteral("Apagar perfil"), std::move(text),
                                  QStringLiteral("Apagar"), QStringLiteral("Cancelar"));
    if (!self || !confirmed)
        co_return;
    // A local copy, so the id outlasts the dialog state if that is destroyed during the call.
    QString id = m_existing->id;
    QString failure;
    try {
        co_await ProfilesService::remove(id);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // Null means no exception was caught: fromUtf8() turns even an empty message into an empty
    // string, not a null one.
    if (failure.isNull()) {
        emit done();
        co_return;
    }
    // Shown as a failed save is; the dialog stays open.
    ui::snack(QStringLiteral("Erro: ") + failure);
}

} // namespace palomir::screens
