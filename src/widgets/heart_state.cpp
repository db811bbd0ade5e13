#include "heart_state.h"

#include "detach.h"
#include "messenger.h"
#include "ui_context.h"
#include "user_service.h"

#include <QPointer>

namespace palomir::widgets {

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
    m_busy = true;
    emit changed();
    QString failure;
    try {
        co_await FavoritesStore::toggle(m_itemId);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (!failure.isNull() && app::ui().messenger)
        app::ui().messenger->show(QStringLiteral("Não foi possível favoritar: ") + failure);
    m_busy = false;
    emit changed();
}

} // namespace palomir::widgets
