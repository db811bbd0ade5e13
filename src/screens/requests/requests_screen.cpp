/*
 * Runs a title search and sends a request or an error report for a chosen result. search() fills
 * m_results and, through setResults(), the cards drawn from it; request() takes a row of that same
 * list and passes a copy of the result to _request(). Adding a series first goes through
 * _seriesDialog(), whose text travels with the request, while films and reports are sent directly.
 * The coroutines outlive the call that started them, so they test a QPointer after waiting and
 * before using the screen.
 */
#include "screens/requests/requests_screen.h"

#include "platform/detach.h"
#include "screens/requests/request_dialogs.h"
#include "screens/routes.h"
#include "ui/dialogs.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QDebug>
#include <QLocale>
#include <QPointer>

#include <cmath>

namespace palomir::screens {

namespace {

// Keeps back() from popping a screen that lies above this one, or popping again once this one has
// left the stack. With three screens only index 2 passes; the depth test stops an empty stack from
// comparing against -1.
bool isTop(const QObject* state) {
    auto* navigator = ui::context().navigator;
    return navigator && navigator->depth() > 0 &&
           navigator->indexOf(state) == navigator->depth() - 1;
}

// A rating as a real number: 7.0, 7.5.
QString ratingText(double rating) {
    QString text = QString::number(rating, 'g', QLocale::FloatingPointShortest);
    // The shortest form of 7.0 is "7", which gains ".0"; "7.5" already has a point, and an
    // exponent form such as "1e+20" must not get a suffix.
    if (!text.contains('.') && !text.contains('e'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

// These role names must match the keys of the maps built in setResults(), since the list is filled
// by key.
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
    // Results of the other kind are dropped at once, so a film cannot be requested from a list now
    // labelled as series.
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
    // The row comes from the view and may be out of date after the list was replaced, so it is
    // checked against the current results.
    if (row >= 0 && row < m_results.size())
        detach(_request(m_results.at(row)), "request");
}

void RequestsScreenState::openMyRequests() {
    screens::openMyRequests();
}

void RequestsScreenState::back() {
    if (isTop(this))
        ui::context().navigator->pop();
}

QCoro::Task<> RequestsScreenState::_search() {
    const QString query = m_searchText.trimmed();
    if (query.isEmpty())
        co_return;
    QPointer<RequestsScreenState> self(this);
    // Read before the wait, so the search uses the kind that was set when it began.
    const bool series = m_series;
    m_loading = true;
    m_error.reset();
    emit changed();
    QString failure;
    try {
        auto results = co_await RequestsService::search(query, series);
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
    std::optional<SeriesInfo> details;
    try {
        details = co_await RequestsService::seriesDetails(result.id);
    } catch (const std::exception& e) {
        // The dialog still opens, with the number field instead of the season list.
        qDebug().noquote() << "[RequestsScreen] temporadas indisponíveis:" << e.what();
    }
    auto* dialogs = ui::context().dialogs;
    if (!self || !dialogs)
        co_return std::nullopt;
    // The state lives in the coroutine frame and so stays valid while the dialog holds its
    // pointer; after the wait only this local is used, not the screen.
    SeriesDialogState state(result.titulo, std::move(details));
    const bool confirmed = co_await dialogs->series(&state);
    // The confirmation alone is not enough: season scope with an unreadable number still counts as
    // a cancel.
    if (!confirmed || !state.canConfirm())
        co_return std::nullopt;
    co_return state.detailsText();
}

QCoro::Task<> RequestsScreenState::_request(SearchResult result) {
    QPointer<RequestsScreenState> self(this);
    // Fixed before the dialog opens, so changing the action meanwhile does not alter what is sent.
    const QString action = m_action;
    std::optional<QString> details;
    if (result.isSeries() && action == RequestsService::kAdd) {
        details = co_await _seriesDialog(result);
        if (!details)
            co_return;
    }
    if (!self)
        co_return;
    // Owned here, not by the screen: the spinner closes in every outcome, even after the screen
    // has gone.
    BusyDialogState spinner;
    if (auto* dialogs = ui::context().dialogs)
        detach(dialogs->busy(&spinner), "request spinner");
    QString text;
    // Starts as the failure colour, which an exception leaves in place; an answer replaces it with
    // the sent or refused colour.
    QRgb colour = kFailedColor;
    try {
        const PedidoResult answer = co_await RequestsService::send(action, details, result);
        text = answer.message;
        colour = answer.ok() ? kSentColor : kRefusedColor;
    } catch (const std::exception& e) {
        text = QStringLiteral("Erro ao enviar: ") + QString::fromUtf8(e.what());
    }
    // Closed before the screen is tested, so the spinner does not wait for the frame to end and is
    // gone before the snack bar appears.
    spinner.close();
    if (!self)
        co_return;
    ui::snack(text, QColor::fromRgba(colour));
}

} // namespace palomir::screens
