#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

// What a reply of the "connect" function means for the viewer.
struct ConnectOutcome {
    bool linked = false;
    QString reason; // on failure: what follows "Falhou: "
    QString snack;  // on success: the snack bar's text
};

// Reads a reply of "connect" (its status and body); a reply it cannot read is a failure.
ConnectOutcome readConnectReply(int status, const QJsonValue& body);

// Links the viewer's list to the signed-in backend account: by the username and password of its
// panel, or by the address of its playlist.
class ConnectScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The navigator makes the link screen.")
    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QString username MEMBER m_username NOTIFY changed)
    Q_PROPERTY(QString password MEMBER m_password NOTIFY changed)
    Q_PROPERTY(QString address MEMBER m_address NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)

public:
    enum class Mode { Account, Address };
    Q_ENUM(Mode)

    explicit ConnectScreenState(backend::BackendClient& client, QObject* parent = nullptr);

    Mode mode() const { return m_mode; }
    // Not while a link is checked: the reply belongs to the form that sent it.
    void setMode(Mode mode);

    bool busy() const { return m_busy; }
    QString status() const { return m_status; }

    Q_INVOKABLE void submit();
    // The standard back control: closes the screen when it is the top page.
    Q_INVOKABLE void back();

    QCoro::Task<> _connect();

signals:
    void changed();

private:
    backend::BackendClient& m_client;
    Mode m_mode = Mode::Account;
    QString m_address;
    QString m_username;
    QString m_password;
    bool m_busy = false;
    QString m_status;
};

} // namespace palomir::screens
