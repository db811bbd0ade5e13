/*
 * Toggles one title through FavoritesStore and keeps the hearts in step: after a success a
 * process-wide hub announces the id, and each heart showing it signals changed so that favorite()
 * is read again.
 */
#include "widgets/heart_state.h"

#include "platform/detach.h"
#include "services/user_service.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::widgets {

namespace {
// Every heart on screen hears when a favourite changed: the same title may sit in several rows.
class FavoritesChanges : public QObject {
    Q_OBJECT

signals:
    void changed(const QString& catalogId);
};

FavoritesChanges& favoritesChanges() {
    static FavoritesChanges hub;
    return hub;
}
} // namespace

HeartState::HeartState(QObject* parent) : QObject(parent) {
    connect(&favoritesChanges(), &FavoritesChanges::changed, this, [this](const QString& id) {
        if (id == m_itemId)
            emit changed();
    });
}

void HeartState::setItemId(const QString& id) {
    if (id == m_itemId)
        return;
    m_itemId = id;
    emit changed();
}

bool HeartState::favorite() const {
    return FavoritesStore::has(m_itemId);
}

void HeartState::toggle() {
    detach(_toggle(), "favourite toggle");
}

QCoro::Task<> HeartState::_toggle() {
    if (m_busy)
        co_return;
    QPointer<HeartState> self(this);
    // Set before the first wait, so a second press during the call returns above.
    m_busy = true;
    emit changed();
    QString failure;
    try {
        co_await FavoritesStore::toggle(m_itemId);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // The heart may be destroyed while the call runs; its members are out of reach then.
    if (!self)
        co_return;
    // Null means no exception: an empty error text is still non-null and counts as failure.
    if (!failure.isNull())
        ui::snack(QStringLiteral("Não foi possível favoritar: ") + failure);
    m_busy = false;
    emit changed();
    if (failure.isNull())
        emit favoritesChanges().changed(m_itemId);
}

} // namespace palomir::widgets

#include "heart_state.moc"
