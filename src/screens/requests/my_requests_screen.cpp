/*
 * Loads the account's past requests and turns the stored rows into cards of display text and
 * colours. The constructor and refresh() both start _load(), which fills m_cards or sets m_error
 * and signals the change through changed(). The counter m_generation lets only the newest load
 * write its outcome, so overlapping refreshes cannot put an older answer over a newer one.
 */
#include "screens/requests/my_requests_screen.h"

#include "platform/detach.h"
#include "services/requests_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QDebug>
#include <QPointer>

namespace palomir::screens {

namespace {

// A missing key and a stored null both come back as an empty string, so callers need only test
// isEmpty().
QString text(const QVariantMap& request, const char* key) {
    const QVariant v = request.value(QLatin1String(key));
    return v.isNull() ? QString() : v.toString();
}

} // namespace

MyRequestsScreenState::MyRequestsScreenState(QObject* parent)
    : QObject(parent),
      m_cards({"title", "cover", "meta", "details", "statusLabel", "statusColor"}) {
    detach(_load(), "my requests");
}

MyRequestsScreenState::Status MyRequestsScreenState::status(const QVariant& stored) {
    const QString s = stored.isNull() ? QString() : stored.toString();
    if (s == QLatin1String("enviado"))
        return {QStringLiteral("Enviado"), 0xFF4CAF50};
    if (s == QLatin1String("duplicado"))
        return {QStringLiteral("Em análise"), 0xFFFF9800};
    if (s == QLatin1String("erro"))
        return {QStringLiteral("Falhou"), 0xFFF44336};
    return {QStringLiteral("Pendente"), 0xFF9E9E9E};
}

// A "tipo" other than "serie", or none, reads as a film. With "serie", "ano" 2021 and "acao"
// "error" the line is "Série  •  2021  •  Erro de reprodução"; an empty year drops out together
// with its separator.
QString MyRequestsScreenState::meta(const QVariantMap& request) {
    QStringList parts{text(request, "tipo") == QLatin1String("serie") ? QStringLiteral("Série")
                                                                      : QStringLiteral("Filme")};
    if (const QString year = text(request, "ano"); !year.isEmpty())
        parts << year;
    if (text(request, "acao") == QLatin1String("error"))
        parts << QStringLiteral("Erro de reprodução");
    return parts.join(QStringLiteral("  •  "));
}

void MyRequestsScreenState::refresh() {
    detach(_load(), "my requests");
}

void MyRequestsScreenState::back() {
    auto* navigator = ui::context().navigator;
    if (navigator && navigator->depth() > 0 && navigator->indexOf(this) == navigator->depth() - 1)
        navigator->pop();
}

QCoro::Task<> MyRequestsScreenState::_load() {
    // The screen can be destroyed while the request waits, so self is tested before m_generation
    // or another member is read.
    QPointer<MyRequestsScreenState> self(this);
    const int generation = ++m_generation;
    m_loading = true;
    m_error.clear();
    emit changed();
    QString failure;
    try {
        const QList<QVariantMap> rows = co_await RequestsService::myRequests();
        // With two loads running, the first holds 1 while the counter stands at 2, so its late
        // answer is dropped and m_loading stays true until the second ends.
        if (!self || generation != m_generation)
            co_return;
        QList<QVariantMap> cards;
        cards.reserve(rows.size());
        for (const auto& r : rows) {
            const Status chip = status(r.value("status"));
            cards << QVariantMap{{"title", text(r, "titulo")},
                                 {"cover", text(r, "capa")},
                                 {"meta", meta(r)},
                                 {"details", text(r, "detalhes_serie")},
                                 {"statusLabel", chip.label},
                                 {"statusColor", QColor::fromRgba(chip.color)}};
        }
        m_cards.reset(std::move(cards));
        m_loading = false;
        emit changed();
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || generation != m_generation)
        co_return;
    qDebug().noquote() << "[MyRequestsScreen] falhou:" << failure;
    // Cards of an earlier load stay visible while a new one runs, so a failure has to clear them.
    m_cards.reset({});
    m_error = QStringLiteral("Erro: ") + failure;
    m_loading = false;
    emit changed();
}

} // namespace palomir::screens
