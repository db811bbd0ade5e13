/*
 * Turns a dialog into an awaitable call: a typed method packs its arguments into a map, open()
 * numbers the request and announces it through requested, then waits for closed to carry that
 * number back. answer() and dismiss() emit closed for the view, and the typed method converts the
 * returned value into its own result type. Several dialogs can wait at once, since the number
 * keeps their results apart.
 */
#include "ui/dialogs.h"

#include "platform/detach.h"
#include "services/update_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QPointer>
#include <QtQml/qqml.h>
#include <qcoro/qcorosignal.h>

#include <tuple>

namespace palomir::ui {

Dialogs::Dialogs(QObject* parent) : QObject(parent) {}

QCoro::Task<std::optional<QVariant>> Dialogs::open(DialogKind::Kind kind, QVariantMap args) {
    QPointer<Dialogs> self(this);
    int id = m_nextId++;
    ++m_open;
    emit requested(id, kind, args);
    // Every waiting call wakes on each closed signal, so with 1 and 2 open, closing 2 makes the
    // call for 1 loop and wait again. The guard is checked before any member is touched after a
    // wait.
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

QCoro::Task<std::optional<QVariant>> Dialogs::openWith(DialogKind::Kind kind, QObject* state) {
    QVariantMap args;
    args.insert(QStringLiteral("state"), QVariant::fromValue(state));
    co_return co_await open(kind, std::move(args));
}

QCoro::Task<bool> Dialogs::confirm(QString title, QString text, QString yes, QString no) {
    QVariantMap args;
    args.insert(QStringLiteral("title"), title);
    args.insert(QStringLiteral("text"), text);
    args.insert(QStringLiteral("confirm"), yes);
    args.insert(QStringLiteral("cancel"), no);
    auto answer = co_await open(DialogKind::Confirm, std::move(args));
    co_return answer && answer->toBool();
}

// Keeps a wrong PIN (false) apart from a closed dialog (nothing), which the other yes-or-no
// dialogs fold into false.
QCoro::Task<std::optional<bool>> Dialogs::pin(QObject* state) {
    auto answer = co_await openWith(DialogKind::Pin, state);
    if (!answer)
        co_return std::nullopt;
    co_return answer->toBool();
}

QCoro::Task<bool> Dialogs::profile(QObject* state) {
    auto answer = co_await openWith(DialogKind::Profile, state);
    co_return answer && answer->toBool();
}

QCoro::Task<std::optional<MenuEntry::Entry>> Dialogs::menu(MenuHeader header) {
    QVariantMap args;
    args.insert(QStringLiteral("name"), header.name);
    args.insert(QStringLiteral("title"), header.title);
    args.insert(QStringLiteral("color"), header.colorText);
    args.insert(QStringLiteral("avatar"), header.avatar);
    auto answer = co_await open(DialogKind::Menu, std::move(args));
    bool isEntry = false;
    // A failed conversion gives 0, which is also Connect, so the flag decides and not the number.
    // A dismissed menu keeps the flag false; 4 passes as Logout, 5 is out of range and yields
    // nothing.
    const int entry = answer ? answer->toInt(&isEntry) : -1;
    if (!isEntry || entry < MenuEntry::Connect || entry > MenuEntry::Logout)
        co_return std::nullopt;
    co_return static_cast<MenuEntry::Entry>(entry);
}

QCoro::Task<bool> Dialogs::update(QString title, QString text, bool mandatory) {
    QVariantMap args;
    args.insert(QStringLiteral("title"), title);
    args.insert(QStringLiteral("text"), text);
    args.insert(QStringLiteral("mandatory"), mandatory);
    auto answer = co_await open(DialogKind::Update, std::move(args));
    co_return answer && answer->toBool();
}

QCoro::Task<bool> Dialogs::series(QObject* state) {
    auto answer = co_await openWith(DialogKind::Series, state);
    co_return answer && answer->toBool();
}

QCoro::Task<> Dialogs::busy(QObject* state) {
    co_await openWith(DialogKind::Busy, state);
}

QCoro::Task<> Dialogs::download(QObject* state) {
    co_await openWith(DialogKind::Download, state);
}

void Dialogs::answer(int id, const QVariant& value) {
    emit closed(id, true, value);
}

void Dialogs::dismiss(int id) {
    emit closed(id, false, {});
}

void presentUpdateDownloads() {
    UpdateService::setDialogPresenter([](UpdateDownload* download) {
        // The host is looked up at each download, so this can be registered before start-up sets
        // it; with none set, no dialog opens.
        if (auto* host = context().dialogs)
            detach(host->download(download), "download dialog");
    });
}

void registerQmlContracts() {
    const char* uri = "Palomir.Ui";
    const QString why = QStringLiteral("names only");
    qmlRegisterUncreatableMetaObject(Route::staticMetaObject, uri, 1, 0, "Route", why);
    qmlRegisterUncreatableMetaObject(DialogKind::staticMetaObject, uri, 1, 0, "DialogKind", why);
    qmlRegisterUncreatableMetaObject(MenuEntry::staticMetaObject, uri, 1, 0, "MenuEntry", why);
}

} // namespace palomir::ui
