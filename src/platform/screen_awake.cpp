/*
 * Counts holders and passes only the first hold and the last release on to the platform. On
 * Windows that is one direct call; elsewhere the request goes over the session bus, and the answer
 * brings a cookie needed to end it. The state is plain globals without a lock, so callers must
 * stay on one thread.
 */
#include "platform/screen_awake.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#ifdef Q_OS_WIN
#include "platform/win32/display_request.h"
#else
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

Q_LOGGING_CATEGORY(lcAwake, "palomir.awake")

namespace palomir {

namespace {
int g_holders = 0;

#ifdef Q_OS_WIN
void apply(bool on) {
    win32::keepDisplayOn(on);
}
#else
// The desktop's screen saver service, when the session has one.
quint32 g_cookie = 0;
// The last state asked for; the Inhibit reply checks it because it arrives after apply has
// returned.
bool g_wanted = false;

QDBusInterface* screenSaver() {
    static QDBusInterface* iface = [] {
        auto bus = QDBusConnection::sessionBus();
        return bus.isConnected() ? new QDBusInterface("org.freedesktop.ScreenSaver",
                                                      "/org/freedesktop/ScreenSaver",
                                                      "org.freedesktop.ScreenSaver", bus)
                                 : nullptr;
    }();
    return iface && iface->isValid() ? iface : nullptr;
}

void apply(bool on) {
    g_wanted = on;
    auto* iface = screenSaver();
    if (!iface)
        return;
    if (!on) {
        // Zero means no cookie is held, and the exchange clears it so that the same one is not
        // given back twice.
        if (g_cookie)
            iface->asyncCall("UnInhibit", std::exchange(g_cookie, 0u));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(
        iface->asyncCall("Inhibit", QCoreApplication::applicationName(), "Reproduzindo vídeo"));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<quint32> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            qCDebug(lcAwake) << "screen saver refused:" << reply.error().message();
            return;
        }
        // Released while the answer was on its way.
        if (!g_wanted)
            screenSaver()->asyncCall("UnInhibit", reply.value());
        else
            g_cookie = reply.value();
    });
}
#endif
} // namespace

void ScreenAwake::hold() {
    // Two holds and one release leave the count at 1, so the display stays on.
    if (g_holders++ == 0)
        apply(true);
}

void ScreenAwake::release() {
    // An extra release must not take the count below 0, or the next hold would miss the step from
    // 0.
    if (g_holders == 0)
        return;
    if (--g_holders == 0)
        apply(false);
}

int ScreenAwake::holders() {
    return g_holders;
}

} // namespace palomir
