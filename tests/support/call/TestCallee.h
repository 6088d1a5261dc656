#pragma once

#include "lab/parties/CallMedia.h"
#include "sip/MediaSession.h"
#include "sip/SIPMessage.h"
#include "tests/support/lab/SipClient.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace kavira::testcall {

// The far end of an outgoing call: registers at the exchange, takes the
// INVITE, rings, answers with a real WebRTC answer (candidates inside,
// 127.0.0.1 only) or refuses, hangs up, and answers re-INVITEs in the
// dialog. It records what its media received.
class TestCallee : public QObject
{
    Q_OBJECT
public:
    explicit TestCallee(QObject *parent = nullptr);
    ~TestCallee() override;

    [[nodiscard]] bool start(const QUrl &url, const QString &user, const QString &domain,
                             const QString &password);
    [[nodiscard]] testlab::SipClient &client() { return m_client; }

    // The next INVITE that starts a dialog (no To tag); it becomes the current one.
    [[nodiscard]] SIPMessage nextInvite(int timeoutMs = 10000);
    void ring();
    // Answers the current INVITE with 200 and our SDP answer.
    [[nodiscard]] bool answer();
    // A final failure to the current INVITE; 401 carries a fresh challenge.
    void refuse(int code, const QString &reason);
    // The ACK of our 200 (or of a failure, which the server sends hop by hop).
    [[nodiscard]] SIPMessage nextAck(int timeoutMs = 10000);
    // BYE from our side of the dialog; true when the 200 came back.
    [[nodiscard]] bool bye();
    // Waits for a BYE in the dialog and answers it with 200.
    [[nodiscard]] SIPMessage expectBye(int timeoutMs = 10000);
    // Waits for the CANCEL, answers it with 200 and the INVITE with 487.
    [[nodiscard]] SIPMessage expectCancel(int timeoutMs = 10000);
    // Waits for a re-INVITE in the dialog and answers it with 200 and our SDP.
    [[nodiscard]] SIPMessage answerReInvite(int timeoutMs = 10000);

    // Our answer to an offer, candidates inside; usable without the server.
    [[nodiscard]] std::optional<QString> answerOffer(const QString &offer);

    [[nodiscard]] SIPMessage currentInvite() const { return m_invite; }
    [[nodiscard]] MediaSession *media() const;
    [[nodiscard]] bool heardAudio() const;
    [[nodiscard]] double receivedEnergy();

private:
    [[nodiscard]] bool inDialog(const SIPMessage &message) const;

    testlab::SipClient m_client;
    std::unique_ptr<lab::CallMedia> m_media;

    SIPMessage m_invite;
    QString m_tag;
    int m_cseq = 0;
};

} // namespace kavira::testcall
