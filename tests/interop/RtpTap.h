#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <deque>
#include <memory>
#include <optional>

class QSocketNotifier;
struct OpusDecoder;

namespace kavira::interop {

// What a desk phone hears, taken off the wire: the plain RTP that reaches UDP
// ports in a range on this (private) network, decoded and measured. A raw
// packet socket sees it; the phone's own audio path is not involved. Needs
// the rights of the network namespace's owner.
class RtpTap : public QObject {
    Q_OBJECT

public:
    enum class Codec { PCMU, PCMA, Opus };

    explicit RtpTap(QObject *parent = nullptr);
    ~RtpTap() override;

    // Listens for RTP to ports firstPort..lastPort; false when no packet
    // socket can be opened.
    [[nodiscard]] bool start(quint16 firstPort, quint16 lastPort);
    void stop();

    // The audio format and its payload number; other numbers (telephone
    // events) are counted but not decoded.
    void follow(Codec codec, int payloadType);

    // Mean of the squared samples (full scale 1) of the audio that arrived
    // within the last windowMs; nothing when no audio packet arrived then.
    [[nodiscard]] std::optional<double> energy(int windowMs) const;
    [[nodiscard]] int packets(int windowMs) const;

private:
    void readPackets();
    void take(const quint8 *rtp, qsizetype size);

    struct Slice {
        qint64 atMs;
        double sumSquares;
        qint64 samples;
    };

    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint16 m_firstPort = 0;
    quint16 m_lastPort = 0;
    Codec m_codec = Codec::PCMU;
    int m_payloadType = 0;
    struct OpusDeleter {
        void operator()(OpusDecoder *decoder) const;
    };
    std::unique_ptr<OpusDecoder, OpusDeleter> m_opus;
    QElapsedTimer m_clock;
    std::deque<Slice> m_slices;
};

} // namespace kavira::interop
