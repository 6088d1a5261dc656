#pragma once

#include "sip/MediaSession.h"
#include "sip/SIPMessage.h"
#include "tests/support/lab/SipClient.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace kavira::testcall {

// The other end of a call: registers at the lab server, places INVITEs with a
// real WebRTC offer (candidates inside, 127.0.0.1 only), acknowledges,
// cancels, hangs up and answers the callee's re-INVITEs. It records what
// its media received: telephone events and audio.
class TestCaller : public QObject
{
    Q_OBJECT
public:
    explicit TestCaller(QObject *parent = nullptr);
    ~TestCaller() override;

    [[nodiscard]] bool start(const QUrl &url, const QString &user, const QString &domain,
                             const QString &password);
    [[nodiscard]] testlab::SipClient &client() { return m_client; }

    // Builds the offer and sends the INVITE. A body given here is sent in
    // place of the offer (an empty one too, with noOffer).
    // rewrite, when given, changes the offer (candidates included) before it goes out.
    [[nodiscard]] bool invite(const QString &callee, const std::function<QString(QString)> &rewrite = {});
    // Ends our media at once: no more ICE or audio from this side.
    void dropMedia() { m_media.reset(); }
    void inviteWithBody(const QString &callee, const QString &body);

    // The next response to our INVITE with a code of at least minCode.
    [[nodiscard]] SIPMessage response(int minCode = 100, int timeoutMs = 10000);
    // Applies the answer of a 200 and sends the ACK.
    [[nodiscard]] bool acknowledge(const SIPMessage &ok);
    // ACK of a final failure, same branch as the INVITE.
    void acknowledgeFailure(const SIPMessage &failure);
    void cancel();
    void bye();
    // An INVITE inside our dialog with a new CSeq; its final response.
    [[nodiscard]] SIPMessage reInvite();
    // A new offer of our media in a re-INVITE (rewrite may change it, e.g.
    // its direction); a 200 is applied and acknowledged, a failure
    // acknowledged. The final response.
    [[nodiscard]] SIPMessage reOffer(const std::function<QString(QString)> &rewrite = {});
    // Any request inside our dialog (INFO, UPDATE ...); its final response.
    [[nodiscard]] SIPMessage inDialog(const QString &method, const QString &body = {});
    // Waits for the callee's re-INVITE and answers it with 200 and our SDP.
    [[nodiscard]] SIPMessage answerReInvite(int timeoutMs = 10000);
    // The two halves of that: the next re-INVITE, and the 200 with our answer.
    [[nodiscard]] SIPMessage nextReInvite(int timeoutMs = 10000);
    void answerOffer(const SIPMessage &offer);
    // A final failure to a request of the callee; 401 carries a challenge.
    void refuse(const SIPMessage &request, int code, const QString &reason);
    // Waits for a BYE in our dialog and answers it with 200.
    [[nodiscard]] bool expectBye(int timeoutMs = 10000);

    [[nodiscard]] MediaSession *media() const { return m_media.get(); }
    [[nodiscard]] QList<int> telephoneEvents() const { return m_events; }
    [[nodiscard]] bool heardAudio() const { return m_heard; }
    [[nodiscard]] double receivedEnergy();
    [[nodiscard]] QString callID() const { return m_callID; }
    [[nodiscard]] QString inviteBody() const { return m_inviteBody; }

private:
    [[nodiscard]] QString sdpWithCandidates() const;
    [[nodiscard]] bool waitGathered(int timeoutMs);
    [[nodiscard]] QString request(const QString &method, const QString &uri, int cseq,
                                  const QString &branch, const QString &to,
                                  const QStringList &routes, const QString &body) const;
    void newMedia();

    testlab::SipClient m_client;
    std::unique_ptr<MediaSession> m_media;
    QStringList m_candidates;
    int m_gathering = 0;
    QList<int> m_events;
    bool m_heard = false;

    QString m_domain;
    QString m_requestURI;
    QString m_callID;
    QString m_fromTag;
    QString m_branch;
    QString m_viaHost;
    QString m_remoteTo;      // To of the 200, with the callee's tag
    QString m_remoteTarget;  // the callee's Contact URI
    QStringList m_routeSet;  // reversed Record-Route of the 200
    QString m_inviteBody;
    int m_cseq = 0;
};

} // namespace kavira::testcall
