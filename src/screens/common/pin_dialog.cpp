/*
 * Asks for a PIN and checks each try against a stored hash; askPin() hands the state to the dialog
 * host, and the dialog calls back into submit().
 */
#include "screens/common/pin_dialog.h"

#include "services/pin.h"
#include "ui/dialogs.h"
#include "ui/ui_context.h"

namespace palomir::screens {

PinDialogState::PinDialogState(const Profile& profile, QObject* parent)
    : QObject(parent), m_title(QStringLiteral("PIN de \"") + profile.name + '"'),
      m_confirm(QStringLiteral("Entrar")), m_pinHash(profile.pin_hash) {}

PinDialogState::PinDialogState(std::optional<QString> parentsPinHash, QObject* parent)
    : QObject(parent), m_title(QStringLiteral("PIN dos pais")),
      m_message(QStringLiteral("Digite o PIN para sair do modo infantil.")),
      m_confirm(QStringLiteral("OK")), m_pinHash(std::move(parentsPinHash)) {}

bool PinDialogState::submit(const QString& pin) {
    if (verifyPin(pin, m_pinHash))
        return true;
    m_error = QStringLiteral("PIN incorreto");
    emit changed();
    return false;
}

QCoro::Task<std::optional<bool>> askPin(PinDialogState& state) {
    auto* dialogs = ui::context().dialogs;
    // Without a dialog host the caller gets the same answer as for a dismissed dialog.
    if (!dialogs)
        co_return std::nullopt;
    // The dialog works on the caller's object, so `state` must live until this task ends.
    co_return co_await dialogs->pin(&state);
}

} // namespace palomir::screens
