/*
 * Measures how loud the RTP arriving at a range of UDP ports is. A packet socket wakes
 * readPackets() through a notifier; it filters the IPv4 and UDP headers and passes the payload to
 * take(), which decodes it into one Slice of summed squares per packet. energy() and packets()
 * then add up the recent slices. The notifier needs a running event loop, and follow() must name
 * the codec and payload number for the right packets to be decoded.
 */
#include "RtpTap.h"

#include <QSocketNotifier>

#include <opus/opus.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <vector>

namespace kavira::interop {

namespace {

// G.711 as ITU-T G.711 defines it, to 16-bit linear.
int ulaw(quint8 byte)
{
    // The code travels inverted. Byte 0x00 becomes 0xff: exponent 7, mantissa 15, (120 + 132) << 7
    // less 132 is 32124, and the set top bit makes it negative. Byte 0xff gives 0.
    byte = ~byte;
    const int exponent = (byte >> 4) & 0x07;
    const int mantissa = byte & 0x0f;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return (byte & 0x80) ? -magnitude : magnitude;
}

int alaw(quint8 byte)
{
    // Undoes the inversion of the even bits. Here a set top bit means positive: 0xd5 becomes 0x80
    // and gives +8, and 0x2a becomes 0x7f and gives -32256.
    byte ^= 0x55;
    const int exponent = (byte >> 4) & 0x07;
    const int mantissa = byte & 0x0f;
    int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return (byte & 0x80) ? magnitude : -magnitude;
}

// How long slices are kept; a longer window passed to energy() or packets() sees no further back
// than this.
constexpr qint64 keptMs = 10000;

} // namespace

void RtpTap::OpusDeleter::operator()(OpusDecoder *decoder) const
{
    opus_decoder_destroy(decoder);
}

RtpTap::RtpTap(QObject *parent)
    : QObject(parent)
{
    m_clock.start();
}

RtpTap::~RtpTap()
{
    stop();
}

bool RtpTap::start(quint16 firstPort, quint16 lastPort)
{
    stop();
    // Cooked packets: the IP packet without the link header, on every
    // interface (the loopback one carries what goes between local addresses).
    m_socket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_socket < 0)
        return false;
    m_firstPort = firstPort;
    m_lastPort = lastPort;
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, &RtpTap::readPackets);
    return true;
}

void RtpTap::stop()
{
    // The notifier goes before the descriptor closes, so it never watches a closed or reused
    // number.
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_slices.clear();
}

void RtpTap::follow(Codec codec, int payloadType)
{
    m_codec = codec;
    m_payloadType = payloadType;
    int error = 0;
    m_opus.reset(codec == Codec::Opus ? opus_decoder_create(48000, 1, &error) : nullptr);
    // Audio measured under the former codec must not count toward the new one.
    m_slices.clear();
}

void RtpTap::readPackets()
{
    quint8 packet[2048];
    // Bounded: a busy socket must not hold the event loop.
    for (int read = 0; read < 256; ++read) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t size = ::recvfrom(m_socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &length);
        // The socket does not block, so this is the usual way out, once the queue is empty.
        if (size <= 0)
            return;
        // The loopback interface shows each packet leaving and arriving.
        if (from.sll_pkttype == PACKET_OUTGOING || size < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP)
            continue;
        // The header length is given in 32-bit words: 5 means 20 bytes, more when there are
        // options.
        const qsizetype ipHeader = (packet[0] & 0x0f) * 4;
        if (size < ipHeader + 8)
            continue;
        const quint8 *udp = packet + ipHeader;
        const quint16 port = quint16((udp[2] << 8) | udp[3]);
        if (port < m_firstPort || port > m_lastPort)
            continue;
        take(udp + 8, size - ipHeader - 8);
    }
}

void RtpTap::take(const quint8 *rtp, qsizetype size)
{
    if (size < 12 || (rtp[0] >> 6) != 2 || (rtp[1] & 0x7f) != m_payloadType)
        return;
    // Skips the fixed header and four bytes for each contributing source, then the extension: with
    // no sources and an extension of one word, 12 + 4 + 4 puts the payload at 20.
    qsizetype offset = 12 + 4 * (rtp[0] & 0x0f);
    if ((rtp[0] & 0x10) && size >= offset + 4)
        offset += 4 + 4 * ((rtp[offset + 2] << 8) | rtp[offset + 3]);
    qsizetype end = size;
    // With the padding bit set, the last byte tells how many bytes to drop, itself included.
    if ((rtp[0] & 0x20) && size > 0)
        end -= rtp[size - 1];
    if (end <= offset)
        return;
    Slice slice{m_clock.elapsed(), 0, 0};
    if (m_codec == Codec::Opus) {
        if (!m_opus)
            return;
        // 5760 samples are 120 ms at 48 kHz, the longest Opus packet.
        std::vector<opus_int16> pcm(5760);
        const int samples = opus_decode(m_opus.get(), rtp + offset, opus_int32(end - offset), pcm.data(), int(pcm.size()), 0);
        for (int i = 0; i < samples; ++i) {
            const double v = pcm[i] / 32768.0;
            slice.sumSquares += v * v;
        }
        // A packet that fails to decode gives a negative count; it is kept as an empty slice,
        // which packets() counts and energy() does not feel.
        slice.samples = std::max(samples, 0);
    } else {
        for (qsizetype i = offset; i < end; ++i) {
            const double v = (m_codec == Codec::PCMU ? ulaw(rtp[i]) : alaw(rtp[i])) / 32768.0;
            slice.sumSquares += v * v;
        }
        slice.samples = end - offset;
    }
    m_slices.push_back(slice);
    while (!m_slices.empty() && m_slices.front().atMs < slice.atMs - keptMs)
        m_slices.pop_front();
}

std::optional<double> RtpTap::energy(int windowMs) const
{
    const qint64 since = m_clock.elapsed() - windowMs;
    double sum = 0;
    qint64 samples = 0;
    // Slices are in order of arrival, so the walk from the newest can stop at the first one that
    // is too old.
    for (auto it = m_slices.rbegin(); it != m_slices.rend() && it->atMs >= since; ++it) {
        sum += it->sumSquares;
        samples += it->samples;
    }
    if (samples == 0)
        return std::nullopt;
    return sum / double(samples);
}

int RtpTap::packets(int windowMs) const
{
    const qint64 since = m_clock.elapsed() - windowMs;
    int count = 0;
    for (auto it = m_slices.rbegin(); it != m_slices.rend() && it->atMs >= since; ++it)
        ++count;
    return count;
}

} // namespace kavira::interop
