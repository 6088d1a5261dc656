#pragma once

#include "lab/parties/Caller.h"
#include "sip/MediaSession.h"
#include "sip/SIPMessage.h"
#include "tests/support/lab/SipClient.h"

#include <QList>
#include <QObject>

#include <functional>

namespace kavira::testcall {

// The exchange's caller, step by step: each step waits for its outcome
// (bounded), and the responses are taken from what the client keeps.
class TestCaller : public QObject
{
    Q_OBJECT
public:
    explicit TestCaller(QObject *parent = nullptr, MediaOptions media = lab::Caller::defaultMedia());
    ~TestCaller() override;

    [[nodiscard]] bool start(const QUrl &url, const QString &user, const QString &domain,
                             const QString &password);
    [[nodiscard]] testlab::SipClient &client() { return m_caller.client(); }
    [[nodiscard]] lab::Caller &caller() { return m_caller; }

    // Builds the offer and sends the INVITE. rewrite, when given, changes the
    // offer (candidates included) before it goes out.
    [[nodiscard]] bool invite(const QString &callee, const std::function<QString(QString)> &rewrite = {});
    // Ends our media at once: no more ICE or audio from this side.
    void dropMedia() { m_caller.dropMedia(); }
    // An INVITE with this body in place of an offer (an empty one too).
    void inviteWithBody(const QString &callee, const QString &body) { m_caller.invite(callee, body); }

    // The next response to our INVITE with a code of at least minCode.
    [[nodiscard]] SIPMessage response(int minCode = 100, int timeoutMs = 10000);
    // Applies the answer of a 200 and sends the ACK.
    [[nodiscard]] bool acknowledge(const SIPMessage &ok);
    // ACK of a final failure, same branch as the INVITE.
    void acknowledgeFailure(const SIPMessage &failure) { m_caller.acknowledgeFailure(failure); }
    void cancel() { m_caller.cancel(); }
    void bye() { m_caller.bye(); }
    // An INVITE inside our dialog with a new CSeq, repeating the first
    // offer; its final response.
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
    void refuse(const SIPMessage &request, int code, const QString &reason) { m_caller.respond(request, code, reason); }
    // Waits for a BYE in our dialog and answers it with 200.
    [[nodiscard]] bool expectBye(int timeoutMs = 10000);

    [[nodiscard]] MediaSession *media() const { return m_caller.media() ? &m_caller.media()->session() : nullptr; }
    [[nodiscard]] QList<int> telephoneEvents() const;
    [[nodiscard]] bool heardAudio() const { return m_caller.media() && m_caller.media()->heardAudio(); }
    [[nodiscard]] double receivedEnergy();
    [[nodiscard]] QString callID() const { return m_caller.callID(); }
    [[nodiscard]] QString inviteBody() const { return m_caller.inviteBody(); }

private:
    // The final response to a request we sent in the dialog.
    [[nodiscard]] SIPMessage finalResponse(const lab::Caller::Sent &sent, const QString &method);

    lab::Caller m_caller;
};

} // namespace kavira::testcall
