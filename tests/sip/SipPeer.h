#pragma once

#include "sip/SIPMessage.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

// The other end of an agent's WebSocket for unit tests: a real WebSocket server
// on 127.0.0.1 that speaks subprotocol "sip", records every frame the agent
// sends and answers as the test tells it to. A secure peer presents the test
// authority's certificate for 127.0.0.1.
class SipPeer : public QObject {
    Q_OBJECT

public:
    enum class Security { Plain, Tls };

    explicit SipPeer(Security security = Security::Plain)
        : server(QStringLiteral("sip-peer"), security == Security::Tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode)
        , scheme(security == Security::Tls ? QStringLiteral("wss") : QStringLiteral("ws"))
    {
        if (security == Security::Tls) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl.setLocalCertificateChain(QSslCertificate::fromPath(QStringLiteral(KAVIRA_TEST_CERTS_DIR "/server.pem")));
            QFile key(QStringLiteral(KAVIRA_TEST_CERTS_DIR "/server.key"));
            QVERIFY(key.open(QIODevice::ReadOnly));
            ssl.setPrivateKey(QSslKey(&key, QSsl::Rsa));
            server.setSslConfiguration(ssl);
        }
        server.setSupportedSubprotocols({QStringLiteral("sip")});
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (server.hasPendingConnections()) {
                QWebSocket *socket = server.nextPendingConnection();
                socket->setParent(this);
                ++connections;
                subprotocol = socket->subprotocol();
                client = socket;
                QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                    if (answerRegisters && text.startsWith(QLatin1String("REGISTER "))) {
                        ++registersAnswered;
                        socket->sendTextMessage(reply(text, 200, QStringLiteral("OK")));
                        return;
                    }
                    frames.append(text);
                });
                QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                    closeCode = socket->closeCode();
                    ++disconnections;
                });
            }
        });
    }

    [[nodiscard]] QString url() const { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort()); }

    void send(const QString &text)
    {
        QVERIFY(client);
        client->sendTextMessage(text);
    }

    // The next frame the agent sent, or empty after the timeout.
    QString next(int timeoutMs = 5000)
    {
        if (!QTest::qWaitFor([this] { return !frames.isEmpty(); }, timeoutMs))
            return {};
        return frames.takeFirst();
    }

    // True when the agent sends nothing for that long.
    bool quiet(int ms = 400)
    {
        QTest::qWait(ms);
        return frames.isEmpty();
    }

    // A response to a request the agent sent.
    static QString reply(const QString &requestText, int code, const QString &reason, const QString &extra = {})
    {
        const auto request = kavira::SIPMessage::parse(requestText);
        QString text = QStringLiteral("SIP/2.0 %1 %2\r\n").arg(code).arg(reason);
        for (const auto &via : request.values(QStringLiteral("Via")))
            text += QStringLiteral("Via: ") + via + QStringLiteral("\r\n");
        text += QStringLiteral("From: ") + request.header(QStringLiteral("From")) + QStringLiteral("\r\n");
        text += QStringLiteral("To: ") + request.header(QStringLiteral("To")) + QStringLiteral(";tag=peer\r\n");
        text += QStringLiteral("Call-ID: ") + request.header(QStringLiteral("Call-ID")) + QStringLiteral("\r\n");
        text += QStringLiteral("CSeq: ") + request.header(QStringLiteral("CSeq")) + QStringLiteral("\r\n");
        text += extra;
        text += QStringLiteral("Content-Length: 0\r\n\r\n");
        return text;
    }

    QWebSocketServer server;
    QString scheme;
    QPointer<QWebSocket> client;
    QStringList frames;
    // A registrar of its own: REGISTERs are accepted at once and not recorded.
    bool answerRegisters = false;
    int registersAnswered = 0;
    QString subprotocol;
    int connections = 0;
    int disconnections = 0;
    int closeCode = -1;
};
