/*
 * Runs one SIP call between an agent and a test caller through a lab server, and turns the agent's
 * callbacks into a list that tests can query. start() has to succeed first, as it creates the
 * agent that the later steps use. ring() or establish() then drives the caller and the agent in
 * turn, checking the caller's SIP responses as well as the agent's recorded events. Events are
 * only appended here, so a wait also succeeds on one that came earlier.
 */
#pragma once

#include "tests/support/call/MediaEnergy.h"
#include "platform/Settings.h"
#include "sip/SIP.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QTemporaryDir>

#include <memory>

namespace kavira::testcall {

// A lab server, the receiving agent (user 2001) and a caller (2002), each
// recording what happens to it, so that every call test reads as the call.
struct CallFixture
{
    struct Event
    {
        QString name;
        QString detail;
    };

    testlab::Kamailio lab;
    QTemporaryDir folder;
    // Declared before the agent, so it is destroyed after it: the agent's options hold a plain
    // pointer to it.
    std::unique_ptr<Settings> settings;
    std::unique_ptr<SIP> agent;
    QList<Event> events;
    TestCaller caller;

    CallFixture() = default;
    // A caller with media of its own (a 48 kHz tone paces its packets as a
    // microphone does).
    explicit CallFixture(const MediaOptions &callerMedia) : caller(nullptr, callerMedia) {}

    static SIP::Options fastOptions()
    {
        SIP::Options options;
        options.media.audio = AudioDevices::Mode::TestTone;
        options.media.loopbackOnly = true;
        return options;
    }

    [[nodiscard]] bool start(SIP::Options options = fastOptions())
    {
        if (!lab.start(QMap<QString, QString>{{QStringLiteral("2001"), QStringLiteral("s3cret-1")},
                                              {QStringLiteral("2002"), QStringLiteral("s3cret-2")},
                                              {QStringLiteral("2003"), QStringLiteral("s3cret-3")}}))
            return false;
        settings = std::make_unique<Settings>(folder.filePath(QStringLiteral("defaults.ini")));
        // Replaces whatever settings pointer the passed options carried.
        options.settings = settings.get();
        // The callback captures this, so the fixture must stay at one address while the agent
        // lives.
        agent = std::make_unique<SIP>(lab.credentials(QStringLiteral("2001")),
                                      [this](const QString &name, const QString &detail) {
                                          events.append({name, detail});
                                      },
                                      options);
        agent->connect();
        // The caller starts only once the agent has reported ready, so a later invite finds it
        // there.
        return waitFor(QStringLiteral("ready"))
            && caller.start(lab.wssUrl(), QStringLiteral("2002"), testlab::Kamailio::domain(),
                            QStringLiteral("s3cret-2"));
    }

    [[nodiscard]] bool seen(const QString &name, const QString &detail = {}) const
    {
        // A null detail, the default, matches any: seen("ringing") accepts every caller,
        // seen("ringing", "2002") just that one.
        for (const Event &e : events)
            if (e.name == name && (detail.isNull() || e.detail == detail))
                return true;
        return false;
    }

    [[nodiscard]] bool waitFor(const QString &name, const QString &detail = {}, int timeoutMs = 10000) const
    {
        return testlab::SipClient::waitUntil([&] { return seen(name, detail); }, timeoutMs);
    }

    [[nodiscard]] QStringList names() const
    {
        QStringList list;
        for (const Event &e : events)
            list << e.name;
        return list;
    }

    // Rings the agent and returns once it reported the call.
    [[nodiscard]] bool ring()
    {
        return caller.invite(QStringLiteral("2001")) && waitFor(QStringLiteral("ringing"), QStringLiteral("2002"))
            && caller.response(180).statusCode() == 180;
    }

    // Rings, answers, acknowledges: the call is active on both ends.
    [[nodiscard]] bool establish(SIPMessage *ok = nullptr)
    {
        if (!ring())
            return false;
        agent->answer();
        const SIPMessage answer = caller.response(200, 15000);
        // Handed out before the status check, so a test can inspect a refusal too; left untouched
        // if ringing failed.
        if (ok)
            *ok = answer;
        return answer.statusCode() == 200 && caller.acknowledge(answer) && waitFor(QStringLiteral("active"));
    }

    [[nodiscard]] double agentReceivedEnergy() const
    { return testcall::receivedEnergy(agent->media()); }
};

} // namespace kavira::testcall
