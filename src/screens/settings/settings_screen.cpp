#include "screens/settings/settings_screen.h"

#include "platform/detach.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "version.h"

#include <QDebug>
#include <QPointer>

namespace palomir::screens {

// --- live account --------------------------------------------------------------------------------

LiveAccountTile::LiveAccountTile(std::function<QString()> status, std::chrono::milliseconds limit,
                                 QObject* parent)
    : QObject(parent), m_status(std::move(status)), m_limit(limit) {
    m_timer.setInterval(kRefreshEvery);
    // A tick starts a refresh even while one runs: a slow provider must not stop the count.
    connect(&m_timer, &QTimer::timeout, this, [this] { detach(_refresh(), "live account"); });
    m_timer.start();
    detach(_refresh(), "live account");
}

QString LiveAccountTile::badge() const {
    if (!AccountInfo::maxConnections)
        return {};
    return QString::number(AccountInfo::activeCons.value_or(0)) + '/' +
           QString::number(*AccountInfo::maxConnections) + QStringLiteral(" ao vivo");
}

void LiveAccountTile::refresh() {
    if (!m_busy)
        detach(_refresh(), "live account");
}

QCoro::Task<> LiveAccountTile::_refresh() {
    QPointer<LiveAccountTile> self(this);
    const auto limit = m_limit;
    m_busy = true;
    emit changed();
    co_await AccountInfo::refreshLive(limit);
    if (!self)
        co_return;
    // One flag for overlapping refreshes: the first to end clears it.
    m_busy = false;
    emit changed();
}

// --- automatic update ----------------------------------------------------------------------------

AutoUpdateTile::AutoUpdateTile(QObject* parent) : QObject(parent) {
    detach(_load(), "auto-update switch");
}

QCoro::Task<> AutoUpdateTile::_load() {
    QPointer<AutoUpdateTile> self(this);
    const bool on = co_await UpdateService::autoUpdateEnabled();
    if (!self)
        co_return;
    m_value = on;
    m_loaded = true;
    emit changed();
}

void AutoUpdateTile::set(bool on) {
    detach(_set(on), "auto-update switch");
}

QCoro::Task<> AutoUpdateTile::_set(bool on) {
    QPointer<AutoUpdateTile> self(this);
    m_value = on;
    emit changed();
    co_await UpdateService::setAutoUpdate(on);
    if (!self)
        co_return;
    ui::snack(on ? QStringLiteral("Atualização automática ligada.")
                 : QStringLiteral("Atualização automática desligada."));
}

// --- screen --------------------------------------------------------------------------------------

SettingsScreenState::SettingsScreenState(std::chrono::milliseconds liveLimit, QObject* parent)
    : QObject(parent), m_live(&SettingsScreenState::_accountStatus, liveLimit, this),
      m_autoUpdate(this) {}

QString SettingsScreenState::version() const {
    return QStringLiteral("PALOMIR ") + QString::fromLatin1(kVersion);
}

QString SettingsScreenState::profileName() const {
    return ProfileStore::activeName.value_or(QStringLiteral("—"));
}

QString SettingsScreenState::_accountStatus() {
    QStringList parts;
    if (AccountInfo::expDate && AccountInfo::expDate->size() >= 10)
        parts << QStringLiteral("Válido até ") + AccountInfo::expDate->left(10);
    if (AccountInfo::hasAdult())
        parts << QStringLiteral("+18 liberado");
    return parts.isEmpty() ? QStringLiteral("Conta ligada") : parts.join(QStringLiteral("  •  "));
}

void SettingsScreenState::clearHistory() {
    detach(_clearHistory(), "clear history");
}

void SettingsScreenState::back() {
    auto* navigator = ui::context().navigator;
    if (navigator && navigator->depth() > 0 && navigator->indexOf(this) == navigator->depth() - 1)
        navigator->pop();
}

QCoro::Task<> SettingsScreenState::_clearHistory() {
    QPointer<SettingsScreenState> self(this);
    auto* dialogs = ui::context().dialogs;
    if (!dialogs)
        co_return;
    QString text = QStringLiteral("Apagar todo o histórico e \"Continuar assistindo\" do perfil ") +
                   ProfileStore::activeName.value_or(QString()) + '?';
    const bool confirmed =
        co_await dialogs->confirm(QStringLiteral("Apagar histórico"), std::move(text),
                                  QStringLiteral("Apagar"), QStringLiteral("Cancelar"));
    if (!self || !confirmed)
        co_return;
    QString failure;
    try {
        co_await HistoryService::clear();
        if (self)
            ui::snack(QStringLiteral("Histórico apagado."));
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    qDebug().noquote() << "[SettingsScreen] apagar histórico:" << failure;
    ui::snack(QStringLiteral("Erro: ") + failure);
}

} // namespace palomir::screens
