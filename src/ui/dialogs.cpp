#include "dialogs.h"

#include "detach.h"
#include "ui_context.h"
#include "update_service.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

#include <tuple>

namespace palomir::app {

Dialogs::Dialogs(QObject* parent) : QObject(parent) {}

QCoro::Task<std::optional<QVariant>> Dialogs::open(QString kind, QVariantMap args) {
    QPointer<Dialogs> self(this);
    int id = m_nextId++;
    ++m_open;
    emit requested(id, kind, args);
    while (self) {
        auto result = co_await qCoro(this, &Dialogs::closed);
        if (!self)
            break;
        auto [closedId, answered, value] = result;
        if (closedId != id)
            continue;
        --m_open;
        co_return answered ? std::optional<QVariant>(value) : std::nullopt;
    }
    co_return std::nullopt;
}

void Dialogs::answer(int id, const QVariant& value) {
    emit closed(id, true, value);
}

void Dialogs::dismiss(int id) {
    emit closed(id, false, {});
}

namespace {
QCoro::Task<> showDownload(Dialogs* host, QVariantMap args) {
    co_await host->open(QStringLiteral("download"), std::move(args));
}
} // namespace

void presentUpdateDownloads() {
    UpdateService::setDialogPresenter([](UpdateDownload* download) {
        auto* host = ui().dialogs;
        if (!host)
            return;
        QVariantMap args;
        args.insert(QStringLiteral("state"), QVariant::fromValue<QObject*>(download));
        detach(showDownload(host, std::move(args)), "download dialog");
    });
}

} // namespace palomir::app
