#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::ui {

// The dialogs the view knows how to show; QML reads them as `DialogKind.Pin` ….
class DialogKind {
    Q_GADGET

public:
    enum Kind { Confirm, Pin, Profile, Menu, Update, Series, Busy, Download };
    Q_ENUM(Kind)
};

// The entries of the user menu, as the sheet answers them (`MenuEntry.Connect` …).
class MenuEntry {
    Q_GADGET

public:
    enum Entry { Connect, Switch, Requests, Settings, Logout };
    Q_ENUM(Entry)
};

// Who the user menu's header shows.
struct MenuHeader {
    QString name;
    QString title;
    QString colorText; // the profile's colour as text, as the avatar reads it
    QVariant avatar;
};

// Dialogs and bottom sheets awaited from C++: the QML layer shows what `requested` asks for and
// answers with `answer` or `dismiss`. Each kind has its typed call; a dialog with a state object
// reads and drives it, the state outliving the call.
class Dialogs : public QObject {
    Q_OBJECT

public:
    explicit Dialogs(QObject* parent = nullptr);

    // True when the viewer confirmed.
    QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no);
    // The PIN dialog's answer (true when right), or nothing when it was dismissed.
    QCoro::Task<std::optional<bool>> pin(QObject* state);
    // True when the profile was saved or deleted.
    QCoro::Task<bool> profile(QObject* state);
    QCoro::Task<std::optional<MenuEntry::Entry>> menu(MenuHeader header);
    // True when the viewer takes the update now.
    QCoro::Task<bool> update(QString title, QString text, bool mandatory);
    // True when the viewer confirmed the series request.
    QCoro::Task<bool> series(QObject* state);
    // Open until the state says it is closed.
    QCoro::Task<> busy(QObject* state);
    QCoro::Task<> download(QObject* state);

    Q_INVOKABLE void answer(int id, const QVariant& value);
    Q_INVOKABLE void dismiss(int id);
    int openCount() const { return m_open; }

signals:
    void requested(int id, palomir::ui::DialogKind::Kind kind, const QVariantMap& args);
    void closed(int id, bool answered, const QVariant& value);

private:
    // The dialog's result, or nothing when it was dismissed.
    QCoro::Task<std::optional<QVariant>> open(DialogKind::Kind kind, QVariantMap args);
    QCoro::Task<std::optional<QVariant>> openWith(DialogKind::Kind kind, QObject* state);

    int m_nextId = 1;
    int m_open = 0;
};

// Shows the download dialog of every in-app update through the run's dialog host.
void presentUpdateDownloads();

// Makes the C++ ↔ QML contracts (routes, dialog kinds, menu entries) known to QML as
// `import Palomir.Ui`.
void registerQmlContracts();

} // namespace palomir::ui
