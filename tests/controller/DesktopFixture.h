/*
 * Joins the controller to a private D-Bus session bus, where its calls appear as notifications,
 * and to a caller registered at the lab server. The constructor fills in the layer pointers that
 * PhoneFixture::start() later copies into the controller, so they must be set before receiving()
 * runs. receiving() signs in, starts extension 201 and registers the caller; rings() then places
 * the call. The remaining methods read what the panel, the notification server or the settings
 * hold at that moment, without waiting.
 */
#pragma once

// The controller against the lab Kamailio with its desktop around it: its
// call interface on a notification server of the test's own (a private
// session bus), the ringtone on the null output, a test caller on 202.
#include "NotificationServer.h"
#include "PrivateBus.h"

#include "mac/MacIntegration.h"
#include "platform/NotificationCallProvider.h"
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QJsonArray>
#include <QTest>

namespace kavira::test {

inline const QString callerNumber = QStringLiteral("202");

struct Desktop : PhoneFixture {
    CountingActivity activities;
    NotificationServer *server = nullptr;
    std::unique_ptr<NotificationServer> ownServer;
    std::unique_ptr<NotificationCallProvider> provider;
    MacIntegration bridge{{}, settings}; // no tray plug-in
    testcall::TestCaller caller;

    // The id goes into both bus names, so id 3 connects as "server-3" and "kavira-3". Without a
    // server the pointer stays null, and receiving() skips starting it.
    Desktop(PrivateBus &bus, bool withServer, int id)
    {
        activity = &activities;
        mac = &bridge;
        if (withServer) {
            ownServer = std::make_unique<NotificationServer>(bus.connect(QStringLiteral("server-%1").arg(id)));
            server = ownServer.get();
        }
        provider = std::make_unique<NotificationCallProvider>(bus.connect(QStringLiteral("kavira-%1").arg(id)));
        callProvider = provider.get();
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
    }

    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    // Receiving on extension 201, the caller registered as 202.
    bool receiving(testlab::Kamailio &lab)
    {
        // The server starts before the controller does, so it is there for the first notification.
        if (server && !server->start())
            return false;
        panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                  {"company_name", "Acme"},
                                                  {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}}));
        start();
        // The provider asks for the trace through this callback, so it gets the value of that
        // moment. It needs the phone, hence its place after start().
        provider->setDetails([this] { return phone->trace(); });
        if (!reaches("select"))
            return false;
        QJsonObject reply = lab.credentials("201");
        reply.insert("success", true);
        reply.insert("extension_number", 201);
        reply.insert("extension_label", "Satış");
        // Queued before start("7"), which asks for it; "7" is the id in the session reply above.
        panel.enqueue("credentials", TestPanel::json(reply));
        QCoro::waitFor(phone->start("7"));
        return reaches("ready")
            && caller.start(lab.wssUrl(), callerNumber, testlab::Kamailio::domain(), QStringLiteral("gizli-202"));
    }

    // The caller rings 201 and the controller takes the call in.
    bool rings()
    {
        return caller.invite(QStringLiteral("201")) && reaches("ringing");
    }

    QStringList callEvents() const
    {
        QStringList events;
        for (const auto &request : panel.requests("call_event"))
            events << request.field("event");
        return events;
    }

    // Needs a server: the pointer is dereferenced unchecked, so a fixture built with withServer
    // false must not call this.
    bool missedShown() const
    {
        for (const auto &n : server->notified)
            if (n.summary == QStringLiteral("Cevapsız çağrı"))
                return true;
        return false;
    }

    // An absent setting reads as an empty string.
    QString ringtoneState() const { return settings.string("macRingtoneState").value_or(QString()); }
};

} // namespace kavira::test
