#pragma once

#include "requests_service.h"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::screens {

// Cards of a list screen: one map of texts per card, each key a role of the view.
class CardList : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit CardList(QList<QByteArray> roles, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    const QVariantMap& at(int row) const { return m_rows.at(row); }
    void reset(QList<QVariantMap> rows);

signals:
    void countChanged();

private:
    QList<QByteArray> m_roles;
    QList<QVariantMap> m_rows;
};

// The series dialog of a request: whole series, one season, or some episodes of one season.
class SeriesDialogState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString summary READ summary CONSTANT)
    Q_PROPERTY(bool hasSeasonList READ hasSeasonList CONSTANT)
    Q_PROPERTY(QStringList seasonLabels READ seasonLabels CONSTANT)
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY changed)
    Q_PROPERTY(int seasonIndex READ seasonIndex WRITE setSeasonIndex NOTIFY changed)
    Q_PROPERTY(QString seasonText READ seasonText WRITE setSeasonText NOTIFY changed)
    Q_PROPERTY(bool allEpisodes READ allEpisodes WRITE setAllEpisodes NOTIFY changed)
    Q_PROPERTY(QString episodes READ episodes WRITE setEpisodes NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)

public:
    static inline const QString kWhole = QStringLiteral("completa");
    static inline const QString kSeason = QStringLiteral("temporada");

    SeriesDialogState(QString title, std::optional<SeriesInfo> details, QObject* parent = nullptr);

    QString title() const { return m_title; }
    // "N temporada(s) • M episódio(s)", empty without details.
    QString summary() const;
    bool hasSeasonList() const { return m_details && !m_details->seasons.isEmpty(); }
    QStringList seasonLabels() const;
    QString scope() const { return m_scope; }
    void setScope(const QString& scope);
    int seasonIndex() const;
    void setSeasonIndex(int index);
    QString seasonText() const { return m_seasonText; }
    void setSeasonText(const QString& text);
    bool allEpisodes() const { return m_allEpisodes; }
    void setAllEpisodes(bool all);
    QString episodes() const { return m_episodes; }
    void setEpisodes(const QString& text);
    std::optional<qint64> season() const { return m_season; }
    // Only a season typed as a whole number can be sent.
    bool canConfirm() const { return m_scope == kWhole || m_season.has_value(); }

    // The text that travels with the request, without the accents of the labels.
    QString detailsText() const;

signals:
    void changed();

private:
    QString m_title;
    std::optional<SeriesInfo> m_details;
    QString m_scope = kWhole;
    std::optional<qint64> m_season;
    QString m_seasonText;
    bool m_allEpisodes = true;
    QString m_episodes;
};

// The spinner shown while a request is sent; the dialog closes when `open` ends.
class BusyDialogState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    using QObject::QObject;
    ~BusyDialogState() override { close(); }
    bool isOpen() const { return m_open; }
    void close();

signals:
    void openChanged();

private:
    bool m_open = true;
};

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
    static constexpr QRgb kRefusedColor = 0xFF424242;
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
    QCoro::Task<> _request(SearchResult result);
    // The details text, or nothing when the viewer cancelled.
    QCoro::Task<std::optional<QString>> _seriesDialog(SearchResult result);

    // The card's dimmed line: year and "★ rating", joined by "  •  ".
    static QString cardMeta(const SearchResult& result);

signals:
    void changed();

private:
    void setResults(QList<SearchResult> results);

    QString m_searchText;
    bool m_series = false;
    QString m_action = RequestsService::kAdd;
    bool m_loading = false;
    std::optional<QString> m_error;
    QList<SearchResult> m_results;
    CardList m_cards;
};

} // namespace palomir::screens
