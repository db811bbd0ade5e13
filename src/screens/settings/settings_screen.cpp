/*
 * Holds the logic of the settings screen: four tiles, each loading its own data when constructed,
 * and the screen state that owns them, clears the history and leaves the page. Calls from the view
 * start detached coroutines, which change the members and emit changed() so that the view reads
 * them again. A tile can be destroyed while its coroutine waits for a service, so each coroutine
 * takes a QPointer to itself first and tests it after the wait, before it touches a member.
 * Failures that are caught go to the log, and those of a user's action also to a snack bar.
 */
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

#include <algorithm>
#include <cstdlib>

namespace palomir::screens {

// --- live account --------------------------------------------------------------------------------

LiveAccountTile::LiveAccountTile(std::function<QString()> status, std::chrono::milliseconds limit,
                                 QObject* parent)
    : QObject(parent), m_status(std::move(status)), m_limit(limit) {
    // The timer's first tick comes only after a full interval, hence the separate refresh at the
    // end of the constructor.
    m_timer.setInterval(kRefreshEvery);
    // A tick starts a refresh even while one runs: a slow provider must not stop the count.
    connect(&m_timer, &QTimer::timeout, this, [this] { detach(_refresh(), "live account"); });
    m_timer.start();
    detach(_refresh(), "live account");
}

QString LiveAccountTile::badge() const {
    // Without a maximum there is no badge; an unknown active count is shown as 0, so a maximum of
    // 2 gives "0/2 ao vivo".
    if (!AccountInfo::maxConnections)
        return {};
    return QString::number(AccountInfo::activeCons.value_or(0)) + '/' +
           QString::number(*AccountInfo::maxConnections) + QStringLiteral(" ao vivo");
}

void LiveAccountTile::refresh() {
    // Only the viewer's control is held back by m_busy; the timer calls _refresh directly.
    if (!m_busy)
        detach(_refresh(), "live account");
}

QCoro::Task<> LiveAccountTile::_refresh() {
    QPointer<LiveAccountTile> self(this);
    const auto limit = m_limit;
    m_busy = true;
    emit changed();
    // Nothing is returned here: the badge reads the new counts from AccountInfo once changed() is
    // emitted.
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
    // Value and loaded flag change together before the one signal, so the view does not see a
    // loaded switch with the initial value.
    m_value = on;
    m_loaded = true;
    emit changed();
}

void AutoUpdateTile::set(bool on) {
    detach(_set(on), "auto-update switch");
}

QCoro::Task<> AutoUpdateTile::_set(bool on) {
    QPointer<AutoUpdateTile> self(this);
    // The switch moves before the setting is written, so the view answers at once; the message
    // waits for the write.
    m_value = on;
    emit changed();
    co_await UpdateService::setAutoUpdate(on);
    if (!self)
        co_return;
    ui::snack(on ? QStringLiteral("Atualização automática ligada.")
                 : QStringLiteral("Atualização automática desligada."));
}

// --- programme guide -----------------------------------------------------------------------------

GuideTile::GuideTile(QObject* parent) : QObject(parent) {
    // Single shot: _load starts it again only while the status is still "Atualizando…", so the
    // repeated reading ends by itself.
    m_reread.setSingleShot(true);
    m_reread.setInterval(kRereadEvery);
    connect(&m_reread, &QTimer::timeout, this, &GuideTile::reload);
    reload();
}

QString GuideTile::_statusText(const GuideListState& state) {
    const QString& guide = state.status;
    // An import in progress outranks the guide's own status: a guide marked "pronto" still shows
    // "Atualizando…" while its list is imported.
    if (state.listStatus == QLatin1String("importando"))
        return QStringLiteral("Atualizando…");
    // Shared by the complete and the incomplete guide. An update at 14:05 local time gives
    // "Atualizado às 14:05", with " (incompleto)" added for "parcial"; without a valid time the
    // hour is left out.
    const QString at = state.updatedAt.isValid()
                           ? QStringLiteral("Atualizado às ") +
                                 state.updatedAt.toLocalTime().toString(QStringLiteral("HH:mm"))
                           : QStringLiteral("Atualizado");
    if (guide == QLatin1String("pronto"))
        return at;
    if (guide == QLatin1String("parcial"))
        return at + QStringLiteral(" (incompleto)");
    if (guide == QLatin1String("por_canal"))
        return QStringLiteral("Lido canal a canal: o provedor não tem o guia completo");
    if (guide == QLatin1String("erro"))
        return state.error.isEmpty() ? QStringLiteral("Falha ao atualizar")
                                     : QStringLiteral("Falha ao atualizar: ") + state.error;
    // A list just imported has its guide read right after.
    if (state.listStatus == QLatin1String("pronto"))
        return QStringLiteral("Atualizando…");
    return QStringLiteral("Sem guia");
}

QString GuideTile::_correctionText(int minutes) {
    if (minutes == 0)
        return QStringLiteral("0 h");
    // The sign is written apart, so hours and minutes come from the absolute value: -90 gives 90,
    // then 1 h and 30, shown as "−1 h 30".
    const int size = std::abs(minutes);
    QString text = (minutes > 0 ? QStringLiteral("+") : QStringLiteral("−")) +
                   QString::number(size / 60) + QStringLiteral(" h");
    // Full hours show no minutes. The two-digit padding matters for values that are not half
    // hours: 65 gives "+1 h 05".
    if (size % 60)
        text += ' ' + QStringLiteral("%1").arg(size % 60, 2, 10, QLatin1Char('0'));
    return text;
}

void GuideTile::reload() {
    detach(_load(), "guide state");
}

QCoro::Task<> GuideTile::_load() {
    QPointer<GuideTile> self(this);
    // Stays empty when the read fails; the tile then keeps the status and correction it already
    // shows.
    std::optional<GuideListState> state;
    try {
        state = co_await GuideService::listState();
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        qDebug().noquote() << "[SettingsScreen] estado do guia:" << e.what();
    }
    if (!self || !state)
        co_return;
    m_status = _statusText(*state);
    // During a write the shown correction may be ahead of the server's, so it is left alone.
    // Otherwise both fields take the server's value, and _write has nothing left to send.
    if (!m_writing)
        m_correction = m_written = state->correctionMinutes;
    m_loaded = true;
    // Compares with the text made by _statusText, so the wording must be the same in both places
    // or the repeated reading stops.
    if (m_status == QStringLiteral("Atualizando…"))
        m_reread.start();
    emit changed();
}

void GuideTile::step(int direction) {
    if (!m_loaded || direction == 0)
        return;
    // Only the sign of `direction` counts. At the limit the clamp gives the same value back: 720 +
    // 30 becomes 720, and the test below ends the step without a signal or a write.
    const int to = std::clamp(m_correction + (direction > 0 ? kStepMinutes : -kStepMinutes),
                              -kMaxMinutes, kMaxMinutes);
    if (to == m_correction)
        return;
    m_correction = to;
    emit changed();
    // A write already running sees the new m_correction in its loop, so no second one is started.
    if (!m_writing)
        detach(_write(), "guide correction");
}

QCoro::Task<> GuideTile::_write() {
    QPointer<GuideTile> self(this);
    // Writes in parallel could land out of order: the last step must be the one kept.
    m_writing = true;
    QString failure;
    try {
        // Steps made during a write are merged: if 30 is being sent while the viewer goes on to
        // 90, the next round sends 90 and 60 is skipped.
        while (m_written != m_correction) {
            // A copy, because step() can change m_correction during the wait; m_written must
            // record what was really sent.
            const int minutes = m_correction;
            co_await GuideService::setCorrection(minutes);
            if (!self)
                co_return;
            m_written = minutes;
        }
        // No wait lies between the last loop test and this line, so a step cannot slip in between
        // and go unsent.
        m_writing = false;
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // Must come before reload(): _load does not replace the correction while m_writing is set, and
    // the refused value would stay on screen.
    m_writing = false;
    qDebug().noquote() << "[SettingsScreen] ajuste do guia:" << failure;
    ui::snack(QStringLiteral("Erro ao salvar o ajuste: ") + failure);
    // What the server keeps is shown again.
    reload();
}

// --- list headers --------------------------------------------------------------------------------

ListHeadersTile::ListHeadersTile(QObject* parent) : QObject(parent) {
    detach(_load(), "list headers");
}

bool ListHeadersTile::canSave() const {
    // Drafts are compared trimmed, and a header that is not set counts as empty. Spaces alone in
    // an unset field are no change, but emptying a field that has a value is one, which is how a
    // header is removed.
    return m_loaded && !m_saving &&
           (m_userAgent.trimmed() != m_kept.userAgent.value_or(QString()) ||
            m_referer.trimmed() != m_kept.referer.value_or(QString()));
}

void ListHeadersTile::setUserAgent(const QString& text) {
    // An unchanged text emits nothing, so a field bound both ways does not set off another round
    // of updates.
    if (text == m_userAgent)
        return;
    m_userAgent = text;
    emit changed();
}

void ListHeadersTile::setReferer(const QString& text) {
    if (text == m_referer)
        return;
    m_referer = text;
    emit changed();
}

QString ListHeadersTile::userAgentStatus() const {
    // The order matters: without a list or after a failed read m_loaded is false too, and would
    // otherwise show as "Carregando…".
    if (m_noList)
        return QStringLiteral("Ligue uma lista para escolher");
    if (!m_failure.isEmpty())
        return QStringLiteral("Não foi possível ler: ") + m_failure;
    if (!m_loaded)
        return QStringLiteral("Carregando…");
    return m_kept.userAgent ? QStringLiteral("Apague para voltar ao padrão (") +
                                  PlaylistService::defaultUserAgent() + ')'
                            : QStringLiteral("Padrão: ") + PlaylistService::defaultUserAgent();
}

QString ListHeadersTile::refererStatus() const {
    // Until the headers are loaded both fields show the same reason.
    if (!m_loaded)
        return userAgentStatus();
    return m_kept.referer ? QStringLiteral("Apague para não enviar")
                          : QStringLiteral("Nenhum enviado");
}

void ListHeadersTile::show(const ListHeaders& kept) {
    // Kept values and drafts become equal, so canSave() is false for values that carry no outer
    // spaces. The caller emits changed().
    m_kept = kept;
    m_userAgent = kept.userAgent.value_or(QString());
    m_referer = kept.referer.value_or(QString());
}

QCoro::Task<> ListHeadersTile::_load() {
    QPointer<ListHeadersTile> self(this);
    std::optional<ListHeaders> kept;
    QString failure;
    try {
        kept = co_await PlaylistService::headers();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    m_failure = failure;
    // An answer without values and without an error means that no list is linked; an error leaves
    // this false and is shown through m_failure.
    m_noList = failure.isEmpty() && !kept;
    m_loaded = kept.has_value();
    if (kept)
        show(*kept);
    else if (!failure.isEmpty())
        qDebug().noquote() << "[SettingsScreen] cabeçalhos da lista:" << failure;
    emit changed();
}

void ListHeadersTile::save() {
    if (canSave())
        detach(_save(), "list headers save");
}

QCoro::Task<> ListHeadersTile::_save() {
    QPointer<ListHeadersTile> self(this);
    // Makes canSave() false, so save() ignores further calls until this one ends.
    m_saving = true;
    emit changed();
    // The fields can still be edited during the wait; these copies tell afterwards whether a draft
    // is still the text that was sent.
    const QString userAgent = m_userAgent, referer = m_referer;
    ListHeaders kept;
    bool saved = false;
    QString failure;
    try {
        kept = co_await PlaylistService::setHeaders(userAgent, referer);
        saved = true;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    m_saving = false;
    if (saved) {
        // Taken from the answer, not from the drafts, since canSave() compares with what the
        // backend keeps. If "abc" was sent and kept while the viewer typed on to "abcd", the draft
        // stays and can be saved in turn.
        m_kept = kept;
        // What was typed meanwhile stays; what was saved shows as the backend keeps it.
        if (m_userAgent == userAgent)
            m_userAgent = kept.userAgent.value_or(QString());
        if (m_referer == referer)
            m_referer = kept.referer.value_or(QString());
        emit changed();
        ui::snack(QStringLiteral("Cabeçalhos da lista salvos."));
        co_return;
    }
    // After a failure m_kept and the drafts are unchanged, so the view learns here that saving is
    // possible again.
    emit changed();
    qDebug().noquote() << "[SettingsScreen] salvar cabeçalhos:" << failure;
    ui::snack(QStringLiteral("Erro ao salvar: ") + failure);
}

// --- screen --------------------------------------------------------------------------------------

SettingsScreenState::SettingsScreenState(std::chrono::milliseconds liveLimit, QObject* parent)
    : QObject(parent), m_live(&SettingsScreenState::_accountStatus, liveLimit, this),
      m_autoUpdate(this), m_guide(this), m_listHeaders(this) {}

QString SettingsScreenState::version() const {
    return QStringLiteral("PALOMIR ") + QString::fromLatin1(kVersion);
}

QString SettingsScreenState::profileName() const {
    return ProfileStore::activeName.value_or(QStringLiteral("—"));
}

QString SettingsScreenState::_accountStatus() {
    QStringList parts;
    // Only the first ten characters are shown: "2031-05-09T00:00" gives "2031-05-09". A shorter
    // text is left out of the line.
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
    // Pops only when this screen is the top page, so a late or repeated call does not close
    // another one. The depth test keeps an empty stack from being compared with -1.
    if (navigator && navigator->depth() > 0 && navigator->indexOf(this) == navigator->depth() - 1)
        navigator->pop();
}

QCoro::Task<> SettingsScreenState::_clearHistory() {
    QPointer<SettingsScreenState> self(this);
    auto* dialogs = ui::context().dialogs;
    // Without dialogs the question cannot be asked, and nothing is deleted unasked.
    if (!dialogs)
        co_return;
    QString text = QStringLiteral("Apagar todo o histórico e \"Continuar assistindo\" do perfil ") +
                   ProfileStore::activeName.value_or(QString()) + '?';
    const bool confirmed =
        co_await dialogs->confirm(QStringLiteral("Apagar histórico"), std::move(text),
                                  QStringLiteral("Apagar"), QStringLiteral("Cancelar"));
    // The history is left alone when the viewer cancels and also when the screen has gone while
    // the question was open.
    if (!self || !confirmed)
        co_return;
    QString failure;
    try {
        co_await HistoryService::clear();
        // Once clear() has started, leaving the screen does not undo it; only the message is
        // dropped.
        if (self)
            ui::snack(QStringLiteral("Histórico apagado."));
        co_return;
    } catch (const std::exception& e) {
        // The text is copied out because the exception ends with the handler, and the reporting
        // below comes after it.
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    qDebug().noquote() << "[SettingsScreen] apagar histórico:" << failure;
    ui::snack(QStringLiteral("Erro: ") + failure);
}

} // namespace palomir::screens
