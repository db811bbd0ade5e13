#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir {

// One hit of a title-database search.
struct SearchResult {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString tipo MEMBER tipo CONSTANT)
    Q_PROPERTY(QString titulo MEMBER titulo CONSTANT)
    Q_PROPERTY(QString ano MEMBER ano CONSTANT)
    Q_PROPERTY(QString descricao MEMBER descricao CONSTANT)
    Q_PROPERTY(QString capa MEMBER capa CONSTANT)
    Q_PROPERTY(bool isSeries READ isSeries CONSTANT)

public:
    QString id = QStringLiteral("null");
    QString tipo = QStringLiteral("filme");
    QString titulo;
    QString ano;
    QString descricao;
    QString capa;
    std::optional<double> rating;

    bool isSeries() const { return tipo == QLatin1String("serie"); }
    static SearchResult fromMap(const QJsonObject& hit);
};

// One season of a series in the title database.
struct SeasonInfo {
    qint64 seasonNumber = 0;
    qint64 episodeCount = 0;
};

// The shape of one series: its seasons and counts.
struct SeriesInfo {
    qint64 numberOfSeasons = 0;
    qint64 numberOfEpisodes = 0;
    QList<SeasonInfo> seasons;
};

// The backend's answer to a request or an error report.
struct PedidoResult {
    QString status = QStringLiteral("erro");
    QString message = QStringLiteral("Não foi possível enviar.");

    bool ok() const { return status == QLatin1String("enviado"); }
};

// Title-database search, requests and error reports, and the account's past requests.
class RequestsService {
public:
    static inline const QString kAdd = QStringLiteral("adicionar");
    static inline const QString kReport = QStringLiteral("error");
    static constexpr int kMyRequestsLimit = 100;

    static QCoro::Task<QList<SearchResult>> search(QString query, bool series);
    static QCoro::Task<SeriesInfo> seriesDetails(QString id);
    static QCoro::Task<PedidoResult> send(QString action, std::optional<QString> details,
                                          SearchResult result);
    // Newest first; each a map of titulo, tipo, ano, capa, acao, detalhes_serie, status and
    // created_at.
    static QCoro::Task<QList<QVariantMap>> myRequests();

    // How the answers of the backend's functions are read; a wrong shape throws.
    static QList<SearchResult> resultsFrom(const QJsonValue& answer);
    static SeriesInfo seriesFrom(const QJsonValue& answer);
    static PedidoResult pedidoFrom(const QJsonValue& answer);
    // The body "pedido" receives, keys in the order the backend documents.
    static QJsonObject pedidoBody(const QString& action, const std::optional<QString>& details,
                                  const SearchResult& result);
};

} // namespace palomir

Q_DECLARE_METATYPE(palomir::SearchResult)
