/*
 * Owns the page stack and the state object behind each page. Each operation changes the stack
 * first, then signals the view, then releases any states that left; pops finally tell the observer
 * which page is on top again. Indexes count from the bottom, so the top page sits at depth() - 1.
 */
#include "ui/navigator.h"

#include <algorithm>

namespace palomir::ui {

void RouteObserver::subscribe(const QObject* screen, int routeIndex,
                              std::function<void()> didPopNext) {
    // One subscription per screen: a new one replaces the old.
    unsubscribe(screen);
    m_subscriptions.push_back({screen, routeIndex, std::move(didPopNext)});
}

void RouteObserver::unsubscribe(const QObject* screen) {
    std::erase_if(m_subscriptions, [screen](const auto& s) { return s.screen == screen; });
}

void RouteObserver::popped(int newTopIndex) {
    // Copied first: a callback may subscribe or unsubscribe.
    auto subscriptions = m_subscriptions;
    for (const auto& s : subscriptions)
        if (s.routeIndex == newTopIndex)
            s.didPopNext();
}

RouteObserver& routeObserver() {
    static RouteObserver* observer = new RouteObserver; // lives as long as the process
    return *observer;
}

Navigator::Navigator(QObject* parent) : QObject(parent) {}

int Navigator::indexOf(const QObject* state) const {
    for (size_t i = 0; i < m_routes.size(); ++i)
        if (m_routes[i].state.get() == state)
            return static_cast<int>(i);
    return -1;
}

void Navigator::push(Route::Page page, std::unique_ptr<QObject> state) {
    QObject* raw = state.get();
    m_routes.push_back({page, std::move(state)});
    emit pushed(page, raw);
    emit depthChanged();
}

void Navigator::pop() {
    if (m_routes.size() <= 1)
        return;
    auto closing = std::move(m_routes.back());
    m_routes.pop_back();
    emit poppedTo(depth());
    emit depthChanged();
    // With three pages, the view hears poppedTo(2), and the screen subscribed at index 1 is called
    // last, after the closing page has dropped its own subscription.
    close(closing);
    routeObserver().popped(depth() - 1);
}

// No observer call here: no page below comes back into view.
void Navigator::replaceAll(Route::Page page, std::unique_ptr<QObject> state) {
    std::vector<Entry> closing = std::move(m_routes);
    m_routes.clear();
    QObject* raw = state.get();
    m_routes.push_back({page, std::move(state)});
    emit replaced(page, raw);
    emit depthChanged();
    for (auto& r : closing)
        close(r);
}

void Navigator::popToFirst() {
    if (m_routes.size() <= 1)
        return;
    std::vector<Entry> closing(std::make_move_iterator(m_routes.begin() + 1),
                               std::make_move_iterator(m_routes.end()));
    // The moved entries left null states behind, so the resize destroys no live state before
    // close() sees it.
    m_routes.resize(1);
    emit poppedTo(1);
    emit depthChanged();
    for (auto& r : closing)
        close(r);
    routeObserver().popped(0);
}

void Navigator::close(Entry& route) {
    emit closing(route.state.get());
    routeObserver().unsubscribe(route.state.get());
    // After the view has handled the signal: its page goes first, then the state it reads.
    if (route.state)
        route.state.release()->deleteLater();
}

} // namespace palomir::ui
