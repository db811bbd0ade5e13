/*
 * Checks for a newer version, asks in a dialog when automatic updating is off, then starts the
 * in-app update. No update, a destroyed owner, missing dialogs or a refusal ends it silently.
 */
#include "screens/settings/update_prompt.h"

#include "services/update_service.h"
#include "ui/dialogs.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

QCoro::Task<> offerUpdate(QObject* owner) {
    // The owner can be destroyed during a co_await; the QPointer then becomes null, hence the test
    // after each wait before going on.
    QPointer<QObject> self(owner);
    std::optional<UpdateInfo> info = co_await UpdateService::check();
    if (!info || !self)
        co_return;
    bool automatic = co_await UpdateService::autoUpdateEnabled();
    if (!self)
        co_return;
    if (!automatic) {
        auto* dialogs = ui::context().dialogs;
        if (!dialogs)
            co_return;
        QString title = QStringLiteral("Nova versão ") + info->version;
        QString text = info->notes.isEmpty() ? QStringLiteral("Uma atualização está disponível.")
                                             : info->notes;
        const bool taken =
            co_await dialogs->update(std::move(title), std::move(text), info->mandatory);
        if (!self || !taken)
            co_return;
    }
    co_await UpdateService::startInAppUpdate(self, *info);
}

} // namespace palomir::screens
