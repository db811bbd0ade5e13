#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::app {

// Dialogs and bottom sheets awaited from C++: the QML layer shows what `requested` asks for and
// answers with `answer` or `dismiss`.
class Dialogs : public QObject {
    Q_OBJECT

public:
    explicit Dialogs(QObject* parent = nullptr);

    // The dialog's result, or nothing when it was dismissed.
    QCoro::Task<std::optional<QVariant>> open(QString kind, QVariantMap args);

    Q_INVOKABLE void answer(int id, const QVariant& value);
    Q_INVOKABLE void dismiss(int id);
    int openCount() const { return m_open; }

signals:
    void requested(int id, const QString& kind, const QVariantMap& args);
    void closed(int id, bool answered, const QVariant& value);

private:
    int m_nextId = 1;
    int m_open = 0;
};

// Shows the download dialog of every in-app update through the run's dialog host: kind
// "download" with the download as `state`.
void presentUpdateDownloads();

} // namespace palomir::app
