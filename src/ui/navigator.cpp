#include "navigator.h"

#include <algorithm>

namespace palomir::app {

void RouteObserver::subscribe(const QObject* screen, int routeIndex,
                              std::function<void()> didPopNext) {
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

void Navigator::push(QString page, std::unique_ptr<QObject> state) {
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
    routeObserver().unsubscribe(closing.state.get());
    emit poppedTo(depth());
    emit depthChanged();
    routeObserver().popped(depth() - 1);
    // The page's state goes once the view has let go of it.
    if (closing.state)
        closing.state.release()->deleteLater();
}

void Navigator::replaceAll(QString page, std::unique_ptr<QObject> state) {
    for (auto& r : m_routes) {
        routeObserver().unsubscribe(r.state.get());
        if (r.state)
            r.state.release()->deleteLater();
    }
    m_routes.clear();
    QObject* raw = state.get();
    m_routes.push_back({page, std::move(state)});
    emit replaced(page, raw);
    emit depthChanged();
}

void Navigator::popToFirst() {
    if (m_routes.size() <= 1)
        return;
    while (m_routes.size() > 1) {
        routeObserver().unsubscribe(m_routes.back().state.get());
        if (m_routes.back().state)
            m_routes.back().state.release()->deleteLater();
        m_routes.pop_back();
    }
    emit poppedTo(1);
    emit depthChanged();
    routeObserver().popped(0);
}

} // namespace palomir::app
