#pragma once

#include "services/requests_service.h"

#include <QObject>
#include <QStringList>

#include <optional>

namespace palomir::screens {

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

} // namespace palomir::screens
