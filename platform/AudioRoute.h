#pragma once

namespace kavira {

// Where call audio is played: the loudspeaker or the receiver.
class AudioRoute
{
public:
    virtual ~AudioRoute() = default;
    virtual void setSpeaker(bool on) = 0;
    [[nodiscard]] virtual bool speaker() const = 0;
};

// A desktop has one output, the default sink: the choice is only remembered.
class DesktopAudioRoute final : public AudioRoute
{
public:
    void setSpeaker(bool on) override { m_speaker = on; }
    [[nodiscard]] bool speaker() const override { return m_speaker; }

private:
    bool m_speaker = false;
};

} // namespace kavira
