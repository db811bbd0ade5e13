/*
 * Sends the viewer's list account to the backend and turns the reply into text to show. submit()
 * starts _connect(), which checks the form of the current mode, builds the request from it and
 * calls the "connect" function. readConnectReply() judges the reply without touching the screen,
 * and a thrown error is put into the same ConnectOutcome, so both kinds of failure end in one
 * branch. m_busy spans the call and blocks a second submit as well as a change of mode.
 */
#include "screens/connect/connect_screen.h"

#include "platform/backend/backend_client.h"
#include "platform/detach.h"
#include "services/row.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <cmath>

namespace palomir::screens {

namespace {

// A reply value as the viewer reads it: numbers without a needless ".0".
QString textOf(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Below 9e15, which is under 2^53, whole doubles are exact and fit a qint64. So 3.0 reads
        // "3", while 2.5 goes through the plain conversion and stays "2.5".
        if (std::trunc(d) == d && std::abs(d) < 9e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QStringLiteral("null");
    }
}

bool isTop(const QObject* state) {
    auto* navigator = ui::context().navigator;
    // The depth test keeps an empty stack from comparing the index with -1.
    return navigator && navigator->depth() > 0 &&
           navigator->indexOf(state) == navigator->depth() - 1;
}

} // namespace

ConnectOutcome readConnectReply(int status, const QJsonValue& body) {
    const QString statusReason = QStringLiteral("Erro (%1)").arg(status);
    // A body that is some other JSON value, such as an array or a string, is a failure under any
    // status; only the reason shown depends on the status.
    if (!body.isUndefined() && !body.isNull() && !body.isObject())
        return {false,
                status >= 400 ? statusReason : QStringLiteral("Resposta inválida do servidor."),
                {}};
    const QJsonObject reply = body.toObject(); // an empty body is an empty object
    const QJsonValue error = reply.value(QStringLiteral("error"));
    // The body's own error goes before the status: it fails a reply of status 200 and replaces the
    // plain "Erro (500)" of a failed one.
    if (!error.isUndefined() && !error.isNull())
        return {false, textOf(error), {}};
    if (status >= 400)
        return {false, statusReason, {}};

    // Everything is read before success is claimed: a malformed field fails the attempt.
    std::optional<QString> expDate;
    try {
        expDate = Row(reply).optText(QStringLiteral("exp_date"));
    } catch (const TypeError& e) {
        return {false, QString::fromUtf8(e.what()), {}};
    }
    const QJsonValue connections = reply.value(QStringLiteral("max_connections"));
    // Only a JSON true counts; the number 1 or the text "true" does not.
    const bool adult = reply.value(QStringLiteral("has_adult")) == QJsonValue(true);

    QString snack = QStringLiteral("Conta ligada!");
    // Keeps the date part: "2031-05-09T00:00:00" is shown as "2031-05-09". A shorter text is left
    // out and the link still counts as made.
    if (expDate && expDate->size() >= 10)
        snack += QStringLiteral("  Válida até ") + expDate->left(10);
    if (!connections.isUndefined() && !connections.isNull())
        snack += QStringLiteral("  •  ") + textOf(connections) + QStringLiteral(" tela(s)");
    if (adult)
        snack += QStringLiteral("  •  +18 liberado");
    return {true, {}, snack};
}

ConnectScreenState::ConnectScreenState(backend::BackendClient& client, QObject* parent)
    : QObject(parent), m_client(client) {}

void ConnectScreenState::setMode(Mode mode) {
    if (m_busy || mode == m_mode)
        return;
    m_mode = mode;
    // The old message spoke of the other form.
    m_status.clear();
    emit changed();
}

void ConnectScreenState::submit() {
    detach(_connect(), "list account link");
}

void ConnectScreenState::back() {
    if (isTop(this))
        ui::context().navigator->pop();
}

QCoro::Task<> ConnectScreenState::_connect() {
    if (m_busy)
        co_return;
    QJsonObject body;
    if (m_mode == Mode::Address) {
        const QString address = m_address.trimmed();
        if (address.isEmpty()) {
            m_status = QStringLiteral("Preencha o endereço da lista.");
            emit changed();
            co_return;
        }
        body.insert(QStringLiteral("url"), address);
    } else {
        const QString username = m_username.trimmed();
        const QString password = m_password.trimmed();
        if (username.isEmpty() || password.isEmpty()) {
            m_status = QStringLiteral("Preencha usuário e senha.");
            emit changed();
            co_return;
        }
        body.insert(QStringLiteral("username"), username);
        body.insert(QStringLiteral("password"), password);
    }
    QPointer<ConnectScreenState> self(this);
    backend::BackendClient& client = m_client;
    // Set before the first wait, so a second submit() finds it and returns at once.
    m_busy = true;
    m_status = QStringLiteral("Validando a sua conta...");
    emit changed();

    // A local, filled on success and on failure alike, because no member may be touched until self
    // is checked.
    ConnectOutcome outcome;
    try {
        const backend::FunctionReply reply =
            co_await client.invoke(QStringLiteral("connect"), body);
        outcome = readConnectReply(reply.status, reply.body);
    } catch (const std::exception& e) {
        outcome = {false, QString::fromUtf8(e.what()), {}};
    }
    if (!self)
        co_return;
    // Cleared before either branch emits changed(), so the form is usable again when the result
    // shows.
    m_busy = false;
    if (!outcome.linked) {
        // The reason comes from the backend or the client, never from what was typed.
        qDebug().noquote() << "[ConnectScreen] falhou:" << outcome.reason;
        m_status = QStringLiteral("Falhou: ") + outcome.reason;
        emit changed();
        co_return;
    }
    m_status = QStringLiteral("Conta ligada! ✅");
    emit changed();
    ui::snack(outcome.snack);
    // Pops only if this screen is still on top; a page opened over it during the call stays.
    back();
}

} // namespace palomir::screens
