/*
 * Keeps the choices made in the series dialog and the open flag of the busy spinner. The setters
 * store the input and emit changed(), and detailsText() condenses scope, season and episodes into
 * one line. The list picker and the typed field both write m_season, which is empty while the
 * typed text is not a valid number.
 */
#include "screens/requests/request_dialogs.h"

namespace palomir::screens {

SeriesDialogState::SeriesDialogState(QString title, std::optional<SeriesInfo> details,
                                     QObject* parent)
    : QObject(parent), m_title(std::move(title)), m_details(std::move(details)), m_season(1) {
    // A list may begin at a season other than 1, so its first entry replaces the default before
    // the text field is filled.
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
    if (scope == m_scope || (scope != kWhole && scope != kSeason))
        return;
    m_scope = scope;
    emit changed();
}

// Gives a position in the list, not a season number: with seasons 1, 2 and 4, season 4 gives 2 and
// season 3 gives -1.
int SeriesDialogState::seasonIndex() const {
    if (!hasSeasonList() || !m_season)
        return -1;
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
    // " 3 " gives 3, while "abc", "-1" or an empty field clears the season and so makes
    // canConfirm() false in season scope.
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
    if (!m_open)
        return;
    // Cleared before the signal, so a further close(), such as the destructor's, emits nothing.
    m_open = false;
    emit openChanged();
}

} // namespace palomir::screens
