#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace palomir::ui {

// The pages the navigator can show; QML reads them as `Route.Home` … and maps each to its view.
class Route {
    Q_GADGET

public:
    enum Page {
        Gate,
        Home,
        Detail,
        Category,
        ChannelList,
        AdultList,
        Player,
        Profiles,
        Connect,
        Requests,
        MyRequests,
        Settings,
        Guide,
    };
    Q_ENUM(Page)
};

// Tells a subscribed screen that the page directly above its own was closed.
class RouteObserver {
public:
    void subscribe(const QObject* screen, int routeIndex, std::function<void()> didPopNext);
    void unsubscribe(const QObject* screen);
    void popped(int newTopIndex);

private:
    struct Subscription {
        const QObject* screen;
        int routeIndex;
        std::function<void()> didPopNext;
    };
    std::vector<Subscription> m_subscriptions;
};

RouteObserver& routeObserver();

// The stack of pages; the QML StackView mirrors it through the signals.
class Navigator : public QObject {
    Q_OBJECT
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)

public:
    explicit Navigator(QObject* parent = nullptr);

    int depth() const { return static_cast<int>(m_routes.size()); }
    // One page on the stack and the state object that drives it.
    struct Entry {
        Route::Page page;
        std::unique_ptr<QObject> state; // owned by the navigator
    };

    const Entry& route(int index) const { return m_routes.at(static_cast<size_t>(index)); }
    int indexOf(const QObject* state) const;

    void push(Route::Page page, std::unique_ptr<QObject> state);
    Q_INVOKABLE void pop();
    void replaceAll(Route::Page page, std::unique_ptr<QObject> state);
    Q_INVOKABLE void popToFirst();

signals:
    void pushed(palomir::ui::Route::Page page, QObject* state);
    void poppedTo(int depth);
    void replaced(palomir::ui::Route::Page page, QObject* state);
    void depthChanged();
    // A page leaves the stack; the screen below hears of it only afterwards (routeObserver), so
    // what the closing screen starts here is already under way then.
    void closing(QObject* state);

private:
    void close(Entry& route);

    std::vector<Entry> m_routes;
};

} // namespace palomir::ui
