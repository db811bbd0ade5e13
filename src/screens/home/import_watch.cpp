/*
 * Follows a list import with a single-shot timer that each check arms again while the state is
 * "importando". A finished import is announced through ready, other outcomes through changed.
 * Stopping raises a generation number, so a check already under way discards its answer.
 */
#include "screens/home/import_watch.h"

#include "platform/detach.h"
#include "services/catalog_service.h"

#include <QPointer>

namespace palomir::screens {

ImportWatch::ImportWatch(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { detach(_check(), "list import check"); });
}

void ImportWatch::stop() {
    ++m_generation;
    m_timer.stop();
}

// This ends a running poll and starts none; the timer is armed in _check().
void ImportWatch::setState(const QString& state) {
    stop();
    m_state = state == QLatin1String("pronto") ? QString() : state;
    emit changed();
}

QCoro::Task<> ImportWatch::_check() {
    QPointer<ImportWatch> self(this);
    const int generation = m_generation;
    std::optional<ListImport> import;
    try {
        import = co_await CatalogService::listImport();
    } catch (const std::exception& e) {
        // The count is a courtesy: an answer without it still shows the import running.
        qWarning("[HomeScreen] importação: %s", e.what());
    }
    if (!self || generation != m_generation)
        co_return;
    if (import && import->status == QLatin1String("pronto")) {
        emit ready();
        co_return;
    }
    if (import) {
        m_state = import->status;
        m_importedTitles = static_cast<int>(import->importedTitles);
        m_error = import->error.value_or(QString());
    }
    // A failed check leaves m_state as it was, so a running import is asked about again 3 seconds
    // later.
    if (m_state == QLatin1String("importando"))
        m_timer.start();
    emit changed();
}

} // namespace palomir::screens
