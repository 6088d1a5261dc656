// ICE configuration of a session: the panel's servers in webrtcbin's URL
// forms, the candidate kinds we gather, and the loopback-only restriction of
// tests.
#include "sip/MediaInternals.h"

#include <QUrl>

namespace kavira {

std::optional<QString> MediaSession::stunServerURI(const QString &url)
{
    if (!url.startsWith(QLatin1String("stun:")))
        return std::nullopt;
    QString rest = url.mid(5);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    rest = rest.section(QLatin1Char('?'), 0, 0);
    if (rest.isEmpty())
        return std::nullopt;
    return QStringLiteral("stun://") + rest;
}

std::optional<QString> MediaSession::turnServerURI(const QString &url, const QString &username,
                                                   const QString &credential)
{
    QString scheme;
    if (url.startsWith(QLatin1String("turn:")))
        scheme = QStringLiteral("turn");
    else if (url.startsWith(QLatin1String("turns:")))
        scheme = QStringLiteral("turns");
    else
        return std::nullopt;
    QString rest = url.mid(scheme.size() + 1);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    if (rest.isEmpty())
        return std::nullopt;
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString secret = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return scheme + QStringLiteral("://") + user + QLatin1Char(':') + secret + QLatin1Char('@')
           + rest;
}

bool MediaSession::needsTcpCandidates(const QList<IceServer> &iceServers)
{
    for (const IceServer &server : iceServers)
        for (const QString &url : server.urls)
            if (url.startsWith(QLatin1String("turns:"))
                || (url.startsWith(QLatin1String("turn:")) && url.contains(QLatin1String("transport=tcp"))))
                return true;
    return false;
}

void MediaSession::applyIceServers(const QList<IceServer> &iceServers)
{
    bool stunSet = false;
    for (const IceServer &server : iceServers) {
        for (const QString &url : server.urls) {
            if (auto stun = stunServerURI(url)) {
                // webrtcbin takes a single STUN server; the first one wins.
                if (!stunSet)
                    g_object_set(m_webrtc, "stun-server", stun->toUtf8().constData(), nullptr);
                stunSet = true;
            } else if (auto turn = turnServerURI(url, server.username, server.credential)) {
                gboolean added = FALSE;
                g_signal_emit_by_name(m_webrtc, "add-turn-server", turn->toUtf8().constData(),
                                      &added);
                if (!added)
                    qCWarning(lcMedia) << "TURN server not accepted";
            }
        }
    }
}

void MediaSession::configureAgent(const QList<IceServer> &iceServers)
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // TCP candidates only help where UDP is blocked, and then only through
    // a TURN server reached over TCP; without one they are dead weight in
    // every SDP.
    g_object_set(ice, "ice-tcp", gboolean(needsTcpCandidates(iceServers) && !m_options.loopbackOnly), nullptr);
    // The agent is reached through GObject alone: linking libnice would load
    // it, its TLS library and its UPnP stack at launch, long before a call.
    GObject *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        // Gathering waits up to the UPnP time-out (200 ms) for a router to
        // map a port, and the search multicasts on the local network. Peers
        // reach us through STUN and TURN, never through a router mapping.
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
    if (m_options.loopbackOnly) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        if (!added)
            qCWarning(lcMedia) << "the loopback address was not taken for candidates";
    }
    gst_object_unref(ice);
}

} // namespace kavira
