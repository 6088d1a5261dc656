#pragma once

#include "lab/parties/CallMedia.h"
#include "lab/parties/SipClient.h"
#include "sip/SIPMessage.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kavira::lab {

// The calling end of a call through the exchange, speaking SIP itself over
// its own WebSocket client: it registers, places an INVITE with a real
// WebRTC offer (candidates inside), acknowledges, cancels, hangs up, and
// answers the callee's requests in the dialog. Each step is one method; what
// comes back arrives by the client's signal. The exchange's demo call drives
// it by those messages; tests and benchmarks drive it step by step, and can
// make it send what a well-behaved caller would not.
class Caller : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(bool ok)>;
    using Sdp = CallMedia::Sdp;

    // A request sent in the dialog: what its response and ACK refer to.
    struct Sent {
        int cseq = 0;
        QString branch;
    };

    // Our media: a tone of 660 Hz unless told otherwise.
    explicit Caller(QObject *parent = nullptr, MediaOptions media = defaultMedia());
    ~Caller() override;
    [[nodiscard]] static MediaOptions defaultMedia();

    [[nodiscard]] SipClient &client() { return m_client; }
    void start(const QUrl &url, const NetworkConfig &network, const QString &user, const QString &domain,
               const QString &password, const Done &done);

    // New media for a new call, and its offer.
    void makeOffer(const Sdp &done);
    // A new call: the INVITE with this body (any body, an empty one too).
    void invite(const QString &callee, const QString &body);
    [[nodiscard]] bool isOurs(const SIPMessage &message) const;
    [[nodiscard]] static bool isInviteResponse(const SIPMessage &message);

    // Takes the dialog from a 2xx, applies its answer and sends the ACK.
    void acknowledge(const SIPMessage &ok, const Done &done = {});
    // ACK of a final failure, on the INVITE's transaction.
    void acknowledgeFailure(const SIPMessage &failure);
    void cancel();
    void bye();

    // A request in the dialog with a new CSeq, and the ACK of one that was
    // an INVITE.
    Sent sendInDialog(const QString &method, const QString &body = {});
    void acknowledgeInDialog(const Sent &invite);
    // A new offer of our media, for a re-INVITE.
    void offerAgain(const Sdp &done);
    void applyAnswer(const QString &sdp, const Done &done);

    // The callee's re-INVITE: 200 with our answer, or 488 when there is none.
    void answerOffer(const SIPMessage &offer, const Done &done = {});
    // A response of ours to the callee's request; 401 carries a challenge.
    void respond(const SIPMessage &request, int code, const QString &reason);

    [[nodiscard]] CallMedia *media() const { return m_media.get(); }
    // Ends our media at once: no more ICE or audio from this side.
    void dropMedia() { m_media.reset(); }
    [[nodiscard]] QString callID() const { return m_callID; }
    [[nodiscard]] QString inviteBody() const { return m_inviteBody; }

private:
    [[nodiscard]] QString request(const QString &method, const QString &uri, int cseq, const QString &branch,
                                  const QString &to, const QStringList &routes, const QString &body) const;

    SipClient m_client;
    MediaOptions m_mediaOptions;
    std::unique_ptr<CallMedia> m_media;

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

} // namespace kavira::lab
