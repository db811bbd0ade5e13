#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace palomir::app {

// One page on the navigation stack: a QML page by name and the state object that drives it.
struct Route {
    QString page;
    std::unique_ptr<QObject> state; // owned by the navigator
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
    const Route& route(int index) const { return m_routes.at(static_cast<size_t>(index)); }
    int indexOf(const QObject* state) const;

    void push(QString page, std::unique_ptr<QObject> state);
    Q_INVOKABLE void pop();
    void replaceAll(QString page, std::unique_ptr<QObject> state);
    Q_INVOKABLE void popToFirst();

signals:
    void pushed(const QString& page, QObject* state);
    void poppedTo(int depth);
    void replaced(const QString& page, QObject* state);
    void depthChanged();
    // A page leaves the stack; the screen below hears of it only afterwards (routeObserver), so
    // what the closing screen starts here is already under way then.
    void closing(QObject* state);

private:
    void close(Route& route);

    std::vector<Route> m_routes;
};

} // namespace palomir::app
