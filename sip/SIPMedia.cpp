#include "sip/SIP.h"
#include "sip/SdpRewrite.h"

#include <QJsonArray>

#include <utility>

namespace kavira {

namespace {

const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");

} // namespace

void SIPCall::PeerDeleter::operator()(MediaSession *session) const
{
    // Stopped at once; the object itself may be the sender of the signal
    // being handled right now.
    session->close();
    session->deleteLater();
}

// Linux has no shared audio session to configure: what can fail is a missing
// plug-in, which is told and the call goes on as far as it can.
void SIPCall::configureAudio()
{
    const QString missing = AudioDevices::missingElements(options().media.audio);
    if (!missing.isEmpty())
        notify(QStringLiteral("error"), QStringLiteral("Ses ayarı: ") + missing);
}

IceServer SIP::iceServer(const QJsonValue &record)
{
    const QJsonObject object = record.toObject();
    IceServer server;
    const QJsonValue urls = object.value(QLatin1String("urls"));
    if (urls.isString()) {
        server.urls = {urls.toString()};
    } else if (urls.isArray()) {
        bool allText = true;
        for (const QJsonValue &url : urls.toArray()) {
            allText = allText && url.isString();
            server.urls << url.toString();
        }
        if (!allText)
            server.urls = {QString()};
    } else {
        server.urls = {QString()};
    }
    const QJsonValue username = object.value(QLatin1String("username"));
    const QJsonValue credential = object.value(QLatin1String("credential"));
    server.username = username.isString() ? username.toString() : QString();
    server.credential = credential.isString() ? credential.toString() : QString();
    return server;
}

QList<IceServer> SIP::iceServers(const QJsonObject &credentials)
{
    QList<IceServer> servers;
    const QJsonValue list = credentials.value(QLatin1String("ice_servers"));
    if (!list.isArray())
        return servers;
    for (const QJsonValue &record : list.toArray()) {
        // Anything but a list of records counts as no servers at all.
        if (!record.isObject())
            return {};
        servers << iceServer(record);
    }
    return servers;
}

void SIPCall::createPeer()
{
    candidates.clear();
    gatheringDone = false;
    ++epoch;
    resetQuality();

    // Answering: build the pipeline with the numbers the caller's offer uses.
    const QString offer = invite && !outbound ? invite->body : QString();
    std::unique_ptr<MediaSession, PeerDeleter> session(
        new MediaSession(options().media, SIP::iceServers(agent.m_credentials), nullptr, offer));
    if (!session->isValid())
        return;
    peer = std::move(session);
    QObject::connect(peer.get(), &MediaSession::iceCandidate, this, &SIPCall::candidateGathered);
    QObject::connect(peer.get(), &MediaSession::iceGatheringStateChanged, this, &SIPCall::gatheringChanged);
    QObject::connect(peer.get(), &MediaSession::iceConnectionStateChanged, this, &SIPCall::iceConnectionChanged);
    // A device or receive chain that fails mid-call ends it with the
    // session's own words, like any other media failure.
    QObject::connect(peer.get(), &MediaSession::failed, this, [this](const QString &text) {
        QPointer<SIPCall> self(this);
        notify(QStringLiteral("error"), text);
        if (self)
            hangUp();
    });
    pollStats(epoch, 0);
}

void SIPCall::candidateGathered(const QString &candidate)
{
    candidates << candidate;
    QString kind = QStringLiteral("host");
    if (candidate.contains(QLatin1String("typ relay")))
        kind = QStringLiteral("relay");
    else if (candidate.contains(QLatin1String("typ srflx")))
        kind = QStringLiteral("srflx");
    mark(QStringLiteral("candidate_") + kind);
    if (kind == QLatin1String("relay"))
        QTimer::singleShot(options().iceRelayMs, this, &SIPCall::flushCandidates);
}

void SIPCall::gatheringChanged(int state)
{
    gatheringDone = state == 2;
    if (state == 2)
        QTimer::singleShot(options().iceCompleteMs, this, &SIPCall::flushCandidates);
}

void SIPCall::iceConnectionChanged(int state)
{
    qInfo("Kavira ICE %d", state);
    if (state == 2 || state == 3)
        mark(QStringLiteral("iceConnected"));
    else if (state == 4)
        mediaFailed();
}

void SIPCall::waitForCandidates(std::function<void()> completion)
{
    pendingICE = std::move(completion);
    iceWork.stop();
    iceWork.disconnect();
    iceWork.setSingleShot(true);
    iceWork.callOnTimeout(this, &SIPCall::flushCandidates);
    // Every candidate reaches us before the completed gathering does:
    // waiting longer could add nothing to the SDP.
    if (gatheringDone) {
        flushCandidates();
        return;
    }
    iceWork.start(candidates.isEmpty() ? options().iceWaitEmptyMs : options().iceWaitMs);
}

void SIPCall::flushCandidates()
{
    if (!pendingICE)
        return;
    iceWork.stop();
    const std::function<void()> completion = std::exchange(pendingICE, nullptr);
    const QString sdp = peer ? peer->localDescription() : QString();
    if (candidates.isEmpty() && !sdp.contains(QLatin1String("a=candidate:"))) {
        mediaFailed();
        return;
    }
    completion();
}

QString SIPCall::localSDP() const
{
    if (!peer)
        return {};
    const QString sdp = peer->localDescription();
    return sdp.isEmpty() ? sdp : sdp::withCandidates(sdp, candidates);
}

void SIPCall::closePeer()
{
    iceWork.stop();
    pendingICE = nullptr;
    peer.reset();
    resetQuality();
}

void SIPCall::mediaFailed()
{
    QPointer<SIPCall> self(this);
    notify(QStringLiteral("error"), mediaError);
    if (self)
        hangUp();
}

} // namespace kavira
