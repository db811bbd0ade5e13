#pragma once

#include "ui/dialogs.h"

#include <QMetaEnum>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace palomir::test {

// Plays the viewer's part in the program's dialogs where no QML shows them: every dialog opened
// is recorded and answered a turn later, as from a real dialog, with what the viewer answers
// (nothing: dismissed).
class DialogAnswers : public QObject {
public:
    // Called with the dialog's kind in lower case ("pin", "menu" …) and its arguments; a "state"
    // object that went away before the answer is handed on as null.
    using Viewer = std::function<std::optional<QVariant>(const QString&, const QVariantMap&)>;

    explicit DialogAnswers(ui::Dialogs& dialogs) : m_dialogs(dialogs) {
        connect(&dialogs, &ui::Dialogs::requested, this,
                [this](int id, ui::DialogKind::Kind kindValue, const QVariantMap& args) {
                    const QString kind = nameOf(kindValue);
                    m_kinds << kind;
                    QVariantMap seen = args;
                    seen.insert(QStringLiteral("kind"), kind);
                    m_seen << seen;
                    if (m_leftToTest.contains(kind))
                        return;
                    QPointer<QObject> state(args.value(QStringLiteral("state")).value<QObject*>());
                    const bool hadState = !state.isNull();
                    QTimer::singleShot(0, this, [this, id, kind, args, state, hadState] {
                        QVariantMap now = args;
                        if (hadState && !state)
                            now.insert(QStringLiteral("state"),
                                       QVariant::fromValue<QObject*>(nullptr));
                        auto answer = m_viewer ? m_viewer(kind, now) : std::nullopt;
                        if (answer)
                            m_dialogs.answer(id, *answer);
                        else
                            m_dialogs.dismiss(id);
                    });
                });
    }

    // No viewer: every dialog is dismissed.
    void setViewer(Viewer viewer) { m_viewer = std::move(viewer); }
    // Dialogs of this kind are only recorded: the test closes them itself.
    void leaveToTest(const QString& kind) { m_leftToTest << kind; }

    // The kinds of the dialogs opened, in order.
    const QStringList& asked() const { return m_kinds; }
    // Their arguments, with the kind under "kind".
    const QList<QVariantMap>& seen() const { return m_seen; }
    void forget() {
        m_kinds.clear();
        m_seen.clear();
    }

private:
    static QString nameOf(ui::DialogKind::Kind kind) {
        return QString::fromLatin1(QMetaEnum::fromType<ui::DialogKind::Kind>().valueToKey(kind))
            .toLower();
    }

    ui::Dialogs& m_dialogs;
    Viewer m_viewer;
    QStringList m_kinds;
    QList<QVariantMap> m_seen;
    QStringList m_leftToTest;
};

} // namespace palomir::test
