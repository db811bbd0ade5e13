#pragma once

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

namespace palomir::screens {

// The state of the linked list's import while the home page has no list to show: "importando"
// (polled until it ends), "erro" or "" (ready, or no list linked).
class ImportWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(int importedTitles READ importedTitles NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    static constexpr int kPollMs = 3000;

    explicit ImportWatch(QObject* parent = nullptr);

    QString state() const { return m_state; }
    int importedTitles() const { return m_importedTitles; }
    QString error() const { return m_error; }
    QTimer& timer() { return m_timer; }

    // The account's own word on the list, read with the catalog: no poll for "pronto".
    void setState(const QString& state);
    // No poll, and a check still on its way is not applied.
    void stop();
    // Asks the server once; `ready` when the import has just ended.
    QCoro::Task<> _check();

signals:
    void changed();
    void ready();

private:
    QString m_state;
    int m_importedTitles = 0;
    QString m_error;
    QTimer m_timer;
    int m_generation = 0;
};

} // namespace palomir::screens
