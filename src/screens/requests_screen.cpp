/*
 * Supplies the list model for cards, the state of the series and busy dialogs, and the screen that
 * searches titles and sends requests. A search result is kept twice, as data in m_results and as
 * display maps in a CardList, and the row number links the two. A request copies its result, asks
 * for season and episodes when a series is being added, shows a spinner while sending and ends in
 * a snack bar. Dialog states are locals of the coroutines that open them, so they live across the
 * waits without belonging to the screen.
 */
#include "requests_screen.h"

#include "detach.h"
#include "dialogs.h"
#include "my_requests_screen.h"
#include "navigator.h"
#include "ui_context.h"

#include <QDebug>
#include <QLocale>
#include <QPointer>

#include <cmath>

namespace palomir::screens {

// --- cards ---------------------------------------------------------------------------------------

CardList::CardList(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)) {}

// The list is flat: a valid parent is a row, and rows have no children.
int CardList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant CardList::data(const QModelIndex& index, int role) const {
    // Undoes the numbering of roleNames(). With the roles title, meta, synopsis and cover, cover
    // is Qt::UserRole + 4 and gives key 3; built-in roles such as Qt::DisplayRole give a negative
    // key and an empty value.
    const int key = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= count() || key < 0 || key >= m_roles.size())
        return {};
    return m_rows.at(index.row()).value(QString::fromLatin1(m_roles.at(key)));
}

// Role numbers follow the order of the constructor's list, so data() must use the same offset of
// 1.
QHash<int, QByteArray> CardList::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles.at(i));
    return names;
}

void CardList::reset(QList<QVariantMap> rows) {
    // Compared before the move, while m_rows still holds the old size; the signal waits until the
    // reset is over, so listeners read the new count.
    const bool counted = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (counted)
        emit countChanged();
}

// --- series dialog -------------------------------------------------------------------------------

SeriesDialogState::SeriesDialogState(QString title, std::optional<SeriesInfo> details,
                                     QObject* parent)
    : QObject(parent), m_title(std::move(title)), m_details(std::move(details)), m_season(1) {
    // The list need not start at season 1, so its first entry takes over; m_season is set either
    // way, which the dereference below relies on.
    if (hasSeasonList())
        m_season = m_details->seasons.first().seasonNumber;
    m_seasonText = QString::number(*m_season);
}

QString SeriesDialogState::summary() const {
    if (!m_details)
        return {};
    return QString::number(m_details->numberOfSeasons) + QStringLiteral(" temporada(s) • ") +
           QString::number(m_details->numberOfEpisodes) + QStringLiteral(" episódio(s)");
}

QStringList SeriesDialogState::seasonLabels() const {
    QStringList labels;
    if (m_details)
        for (const auto& s : m_details->seasons)
            labels
                << QStringLiteral("Temporada %1 (%2 ep.)").arg(s.seasonNumber).arg(s.episodeCount);
    return labels;
}

void SeriesDialogState::setScope(const QString& scope) {
    // Only the two known scopes are accepted; an unknown string leaves the current choice and
    // emits nothing.
    if (scope == m_scope || (scope != kWhole && scope != kSeason))
        return;
    m_scope = scope;
    emit changed();
}

int SeriesDialogState::seasonIndex() const {
    if (!hasSeasonList() || !m_season)
        return -1;
    // Compares season numbers, since positions can differ from them: in a list of 0, 1, 2 the
    // season 1 sits at index 1, but in 1, 2, 3 it sits at 0.
    for (int i = 0; i < m_details->seasons.size(); ++i)
        if (m_details->seasons.at(i).seasonNumber == *m_season)
            return i;
    return -1;
}

void SeriesDialogState::setSeasonIndex(int index) {
    if (!hasSeasonList() || index < 0 || index >= m_details->seasons.size())
        return;
    m_season = m_details->seasons.at(index).seasonNumber;
    emit changed();
}

void SeriesDialogState::setSeasonText(const QString& text) {
    m_seasonText = text;
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok, 10);
    // The typed text is kept as it is, while the number is parsed from a trimmed copy: " 12 "
    // gives 12 and "1a" or "-2" gives no season, which blocks confirming in season scope.
    m_season = ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
    emit changed();
}

void SeriesDialogState::setAllEpisodes(bool all) {
    if (all == m_allEpisodes)
        return;
    m_allEpisodes = all;
    emit changed();
}

void SeriesDialogState::setEpisodes(const QString& text) {
    if (text == m_episodes)
        return;
    m_episodes = text;
    emit changed();
}

QString SeriesDialogState::detailsText() const {
    if (m_scope == kWhole)
        return QStringLiteral("Serie completa");
    const QString season = QStringLiteral("Temporada ") + QString::number(m_season.value_or(1));
    if (m_allEpisodes)
        return season + QStringLiteral(" - Todos os episodios");
    const QString list = m_episodes.trimmed();
    return season + QStringLiteral(" - Episodios: ") +
           (list.isEmpty() ? QStringLiteral("todos") : list);
}

void BusyDialogState::close() {
    // Makes closing repeatable: _request() closes the spinner itself and its destructor calls this
    // again, yet openChanged() is emitted once.
    if (!m_open)
        return;
    m_open = false;
    emit openChanged();
}

// --- screen --------------------------------------------------------------------------------------

namespace {

// True only for the last screen on the stack, so a repeated back() cannot remove the screen
// underneath. The depth test comes first because an empty stack would make the last index -1.
bool isTop(const QObject* state) {
    auto* navigator = app::ui().navigator;
    return navigator && navigator->depth() > 0 &&
           navigator->indexOf(state) == navigator->depth() - 1;
}

// A rating as a real number: 7.0, 7.5.
QString ratingText(double rating) {
    QString text = QString::number(rating, 'g', QLocale::FloatingPointShortest);
    // Whole ratings print without a point, so 8.0 arrives as "8" and becomes "8.0"; 8.3 is left
    // alone, as is a number in exponent form.
    if (!text.contains('.') && !text.contains('e'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

// The names double as map keys in setResults(); a key missing from this list would have no role to
// be read through.
RequestsScreenState::RequestsScreenState(QObject* parent)
    : QObject(parent), m_cards({"title", "meta", "synopsis", "cover"}) {}

void RequestsScreenState::setSearchText(const QString& text) {
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit changed();
}

void RequestsScreenState::setSeries(bool series) {
    if (series == m_series)
        return;
    m_series = series;
    // Clears data and cards together before changed() is emitted, so views never see the new kind
    // beside the old results.
    setResults({});
    emit changed();
}

void RequestsScreenState::setAction(const QString& action) {
    if (action == m_action ||
        (action != RequestsService::kAdd && action != RequestsService::kReport))
        return;
    m_action = action;
    emit changed();
}

QString RequestsScreenState::errorText() const {
    return m_error ? QStringLiteral("Erro: ") + *m_error : QString();
}

QString RequestsScreenState::requestLabel() const {
    return m_action == RequestsService::kReport ? QStringLiteral("Reportar erro")
                                                : QStringLiteral("Solicitar");
}

QString RequestsScreenState::requestIcon() const {
    return m_action == RequestsService::kReport ? QStringLiteral("warning")
                                                : QStringLiteral("send");
}

// Year "1999" with rating 8.0 gives "1999  •  ★ 8.0"; a part without a value is skipped, and with
// neither the line is empty.
QString RequestsScreenState::cardMeta(const SearchResult& result) {
    QStringList parts;
    if (!result.ano.isEmpty())
        parts << result.ano;
    if (result.rating)
        parts << QStringLiteral("★ ") + ratingText(*result.rating);
    return parts.join(QStringLiteral("  •  "));
}

void RequestsScreenState::setResults(QList<SearchResult> results) {
    m_results = std::move(results);
    QList<QVariantMap> cards;
    cards.reserve(m_results.size());
    for (const auto& r : m_results)
        cards << QVariantMap{
            {"title", r.titulo},
            {"meta", cardMeta(r)},
            {"synopsis", r.descricao.isEmpty() ? QStringLiteral("Sem sinopse.") : r.descricao},
            {"cover", r.capa}};
    m_cards.reset(std::move(cards));
}

void RequestsScreenState::search() {
    detach(_search(), "requests search");
}

void RequestsScreenState::request(int row) {
    // A negative or outdated row does nothing; a valid one is copied into the coroutine, so later
    // changes to m_results do not reach it.
    if (row >= 0 && row < m_results.size())
        detach(_request(m_results.at(row)), "request");
}

void RequestsScreenState::openMyRequests() {
    // The new screen starts its load as it is constructed, so it is built only when there is a
    // navigator to take ownership of it.
    if (auto* navigator = app::ui().navigator)
        navigator->push(QStringLiteral("MyRequests"), std::make_unique<MyRequestsScreenState>());
}

void RequestsScreenState::back() {
    if (isTop(this))
        app::ui().navigator->pop();
}

QCoro::Task<> RequestsScreenState::_search() {
    const QString query = m_searchText.trimmed();
    // A blank search leaves the current results and error in place.
    if (query.isEmpty())
        co_return;
    QPointer<RequestsScreenState> self(this);
    const bool series = m_series;
    m_loading = true;
    // The old error goes at the start, but earlier results stay until an answer replaces them or
    // the kind changes.
    m_error.reset();
    emit changed();
    QString failure;
    try {
        auto results = co_await RequestsService::search(query, series);
        // Tested before setResults(), which would otherwise write into a destroyed screen.
        if (!self)
            co_return;
        setResults(std::move(results));
        m_loading = false;
        emit changed();
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    qDebug().noquote() << "[RequestsScreen] busca falhou:" << failure;
    m_error = failure;
    m_loading = false;
    emit changed();
}

QCoro::Task<std::optional<QString>> RequestsScreenState::_seriesDialog(SearchResult result) {
    QPointer<RequestsScreenState> self(this);
    // Stays empty if the lookup throws, and the dialog state then starts at season 1.
    std::optional<SeriesInfo> details;
    try {
        details = co_await RequestsService::seriesDetails(result.id);
    } catch (const std::exception& e) {
        // The dialog still opens, with the number field instead of the season list.
        qDebug().noquote() << "[RequestsScreen] temporadas indisponíveis:" << e.what();
    }
    auto* dialogs = app::ui().dialogs;
    if (!self || !dialogs)
        co_return std::nullopt;
    // Held in this coroutine's frame, so the pointer passed in args stays valid until the dialog
    // has answered.
    SeriesDialogState state(result.titulo, std::move(details));
    QVariantMap args{{"state", QVariant::fromValue<QObject*>(&state)}};
    QString kind = QStringLiteral("series");
    auto answer = co_await dialogs->open(kind, args);
    // A dismissed dialog, a negative answer and an unusable season all count as cancelling, and
    // _request() then sends nothing.
    if (!answer || !answer->toBool() || !state.canConfirm())
        co_return std::nullopt;
    co_return state.detailsText();
}

QCoro::Task<> RequestsScreenState::_request(SearchResult result) {
    QPointer<RequestsScreenState> self(this);
    // Copied before the first wait, so the dialog check and the send agree even if the action is
    // switched meanwhile.
    const QString action = m_action;
    std::optional<QString> details;
    if (result.isSeries() && action == RequestsService::kAdd) {
        details = co_await _seriesDialog(result);
        if (!details)
            co_return;
    }
    // Also covers a screen that went away while the series dialog was open: nothing is sent.
    if (!self)
        co_return;
    // Owned here, not by the screen: the spinner closes in every outcome, even after the screen
    // has gone.
    BusyDialogState spinner;
    if (auto* dialogs = app::ui().dialogs) {
        QVariantMap args{{"state", QVariant::fromValue<QObject*>(&spinner)}};
        // Host and arguments are passed as parameters, not captured, because parameters are kept
        // in the coroutine frame while the lambda object ends with this statement. The task is
        // detached so that sending need not wait for the spinner to close.
        detach(
            [](app::Dialogs* host, QVariantMap a) -> QCoro::Task<> {
                co_await host->open(QStringLiteral("busy"), std::move(a));
            }(dialogs, std::move(args)),
            "request spinner");
    }
    QString text;
    // An exception skips the assignment below and so keeps this colour.
    QRgb colour = kFailedColor;
    try {
        const PedidoResult answer = co_await RequestsService::send(action, details, result);
        text = answer.message;
        colour = answer.ok() ? kSentColor : kRefusedColor;
    } catch (const std::exception& e) {
        text = QStringLiteral("Erro ao enviar: ") + QString::fromUtf8(e.what());
    }
    // Comes before the screen test, so the spinner closes ahead of the snack bar and also when the
    // screen has gone.
    spinner.close();
    if (!self)
        co_return;
    app::snack(text, QColor::fromRgba(colour));
}

} // namespace palomir::screens
