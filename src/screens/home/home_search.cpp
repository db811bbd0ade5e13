#include "screens/home/home_search.h"

#include "platform/detach.h"

#include <QPointer>

namespace palomir::screens {

HomeSearch::HomeSearch(std::function<bool()> hasList, QObject* parent)
    : QObject(parent), m_hasList(std::move(hasList)) {
    m_tiles.setGuide(&m_guide);
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDebounceMs);
    // The timer reads the text when it fires, which is the text of the last change.
    connect(&m_timer, &QTimer::timeout, this, [this] { detach(_apply(), "search"); });
}

void HomeSearch::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    emit changed();
    m_timer.start();
}

void HomeSearch::clear() {
    // Leaving a search ends it at once: the rows come back without the typing pause.
    m_text.clear();
    m_timer.stop();
    detach(_apply(), "search");
}

QCoro::Task<> HomeSearch::_apply() {
    QPointer<HomeSearch> self(this);
    const QString text = m_text.trimmed();
    m_query = text;
    const int generation = ++m_generation;
    if (text.isEmpty() || !m_hasList()) {
        m_results.clear();
        m_tiles.assign({});
        m_searching = false;
        emit changed();
        co_return;
    }
    m_searching = true;
    emit changed();
    try {
        QList<CatalogItem> found = co_await CatalogService::search(text);
        if (!self || generation != m_generation)
            co_return;
        m_results = found;
        m_tiles.assign(TileList::of(found));
    } catch (const std::exception& e) {
        if (!self || generation != m_generation)
            co_return;
        qWarning("[HomeScreen] busca: %s", e.what());
    }
    m_searching = false;
    emit changed();
}

} // namespace palomir::screens
