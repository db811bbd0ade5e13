/*
 * Declares the state behind the request screen: the search inputs, the outcome of the last search
 * and the actions a view can call. Inputs arrive through the setters, search() replaces the
 * results, and request() acts on one of them by row. The public entry points start the underscore
 * coroutines, which do the waiting and report back through changed().
 */
#pragma once

#include "screens/common/card_list.h"
#include "services/requests_service.h"

#include <QColor>
#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::screens {

// Searches the title database and asks for a title or reports one that does not play.
class RequestsScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
    Q_PROPERTY(bool series READ series WRITE setSeries NOTIFY changed)
    Q_PROPERTY(QString action READ action WRITE setAction NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool showList READ showList NOTIFY changed)
    Q_PROPERTY(QString requestLabel READ requestLabel NOTIFY changed)
    Q_PROPERTY(QString requestIcon READ requestIcon NOTIFY changed)
    Q_PROPERTY(QObject* results READ resultsObject CONSTANT)

public:
    // Snack bar colours of a request's answer.
    static constexpr QRgb kSentColor = 0xFF2E7D32;
    // For an answer that arrived but whose ok() is false.
    static constexpr QRgb kRefusedColor = 0xFF424242;
    // For a send that threw, so there is no answer to show.
    static constexpr QRgb kFailedColor = 0xFFC62828;

    explicit RequestsScreenState(QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    bool series() const { return m_series; }
    void setSeries(bool series);
    QString action() const { return m_action; }
    void setAction(const QString& action);
    bool loading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    QString errorText() const;
    // True during a load even without results, so the list area can be shown before the first
    // answer.
    bool showList() const { return m_loading || !m_results.isEmpty(); }
    QString requestLabel() const;
    QString requestIcon() const;
    const QList<SearchResult>& results() const { return m_results; }
    QObject* resultsObject() { return &m_cards; }

    Q_INVOKABLE void search();
    Q_INVOKABLE void request(int row);
    Q_INVOKABLE void openMyRequests();
    Q_INVOKABLE void back();

    QCoro::Task<> _search();
    // Takes the result by value, because a new search or a change of kind can replace m_results
    // while the request waits.
    QCoro::Task<> _request(SearchResult result);
    // The details text, or nothing when the viewer cancelled.
    QCoro::Task<std::optional<QString>> _seriesDialog(SearchResult result);

    // The card's dimmed line: year and "★ rating", joined by "  •  ".
    static QString cardMeta(const SearchResult& result);

signals:
    // One signal serves every property that can change, so a single emit makes bindings read them
    // all again.
    void changed();

private:
    // The one place that writes m_results and m_cards, which keeps a card's row equal to its
    // result's index.
    void setResults(QList<SearchResult> results);

    QString m_searchText;
    bool m_series = false;
    QString m_action = RequestsService::kAdd;
    bool m_loading = false;
    // Set only after a failed search and cleared when the next begins; an empty message still
    // counts as an error.
    std::optional<QString> m_error;
    QList<SearchResult> m_results;
    CardList m_cards;
};

} // namespace palomir::screens
