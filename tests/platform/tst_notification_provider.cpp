// The call interface on a notification server of the test's own, over a
// private session bus.
#include "NotificationServer.h"
#include "PrivateBus.h"

#include "platform/NotificationCallProvider.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace kavira;

namespace {

// The controller's side: records what the interface performed.
struct Delegate : CallProviderDelegate
{
    // Actions in the order they were asked for. Tests compare the whole list, so an action
    // performed twice shows up as an extra entry.
    QStringList performed;
    // What the perform methods return. With false an action is still recorded but reported to the
    // provider as failed.
    bool fulfil = true;

    void providerDidReset() override { performed << QStringLiteral("reset"); }
    bool performAnswerCall(const QUuid &) override { performed << QStringLiteral("answer"); return fulfil; }
    bool performEndCall(const QUuid &) override { performed << QStringLiteral("end"); return fulfil; }
    bool performStartCall(const QUuid &) override { performed << QStringLiteral("start"); return fulfil; }
    bool performSetHeldCall(const QUuid &, bool onHold) override
    {
        performed << (onHold ? QStringLiteral("hold") : QStringLiteral("resume"));
        return fulfil;
    }
    // Muting and tones are not recorded, so an empty list of performed actions says nothing about
    // them.
    bool performSetMutedCall(const QUuid &, bool) override { return fulfil; }
    bool performPlayDTMFCall(const QUuid &, const QString &) override { return fulfil; }
    void didActivateAudioSession() override {}
};

// The outcome of one completion.
struct Outcome
{
    // Has no value until the completion runs; after that, an empty text means success.
    std::optional<QString> error;
    // Counted rather than flagged, so that a completion run twice can be told from one run once.
    int calls = 0;
    CallProvider::Completion completion()
    {
        // The function keeps a pointer to this Outcome, which therefore has to stay in place for
        // as long as the completion may be called.
        return [this](const QString &e) {
            error = e;
            ++calls;
        };
    }
};

const QString number = QStringLiteral("02125550101");

} // namespace

// Drives the provider from both sides: through the reports and requests that the application
// makes, and through the clicks, dismissals and failures of a notification server. All tests share
// one bus, but each starts with a new server and a new provider on connections of their own. What
// the provider passes on is read from the delegate, and what it shows from the server's lists.
class TestNotificationProvider : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<NotificationServer> m_server;
    std::unique_ptr<NotificationCallProvider> m_provider;
    Delegate m_delegate;
    // Read by the details callback whenever the provider asks, so a test can change it after the
    // provider is made.
    QString m_details;
    // Counts servers and providers together, so no two connections of the run share a name:
    // server-1 and kavira-2 in the first setup, server-3 and kavira-4 in the next if no test
    // started another server.
    int m_connection = 0;

    void startServer(QStringList capabilities = {"actions", "body", "persistence"})
    {
        // The assignment destroys an earlier server before start() is called on the new one.
        m_server = std::make_unique<NotificationServer>(
            m_bus->connect(QStringLiteral("server-%1").arg(++m_connection)), capabilities);
        QVERIFY(m_server->start());
    }

    // Announces a call and waits until the announcement completes.
    QString announce(const QUuid &call)
    {
        Outcome outcome;
        m_provider->reportNewIncomingCall(call, number, outcome.completion());
        if (!QTest::qWaitFor([&] { return outcome.calls > 0; }, 5000))
            return QStringLiteral("no completion");
        // The wait ended with at least one call, and that call set the error, so there is a value
        // to read.
        return *outcome.error;
    }

    // Makes one request as the window would and returns its error text, empty on success. The
    // caller's function receives the completion and hands it to the provider.
    QString request(const std::function<void(CallProvider::Completion)> &send)
    {
        Outcome outcome;
        send(outcome.completion());
        if (!QTest::qWaitFor([&] { return outcome.calls > 0; }, 5000))
            return QStringLiteral("no completion");
        // Waits a little longer so that a second completion would still be counted and reported as
        // an error.
        QTest::qWait(20);
        return outcome.calls == 1 ? *outcome.error : QStringLiteral("completed twice");
    }

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
    }

    void init()
    {
        // Empties the list of actions and sets fulfil back to true, which a test may have changed.
        // The object stays at the same address.
        m_delegate = {};
        m_details.clear();
        // The server is on the bus before the provider is made, so the provider starts with a
        // notification service present.
        startServer();
        m_provider = std::make_unique<NotificationCallProvider>(
            m_bus->connect(QStringLiteral("kavira-%1").arg(++m_connection)));
        m_provider->setDelegate(&m_delegate);
        m_provider->setDetails([this] { return m_details; });
    }

    void cleanup()
    {
        // The provider goes first, while the server and the delegate it works with still exist.
        m_provider.reset();
        m_server.reset();
    }

    void ringingCallIsACriticalNotificationWithTwoButtons()
    {
        QCOMPARE(announce(QUuid::createUuid()), QString());
        QCOMPARE(m_server->notified.size(), 1);
        const auto &shown = m_server->notified.first();
        QCOMPARE(shown.summary, number);
        QCOMPARE(shown.body, QStringLiteral("Gelen çağrı"));
        // The list alternates between a key and its label. The label is what the user reads, the
        // key is what a click sends back, so the keys here must match those in buttons_data().
        QCOMPARE(shown.actions, (QStringList{"answer", "Cevapla", "decline", "Reddet"}));
        // Urgency 2 is "critical" in the notification specification.
        QCOMPARE(shown.hints.value("urgency").toInt(), 2);
        QCOMPARE(shown.hints.value("category").toString(), QStringLiteral("call.incoming"));
        QCOMPARE(shown.hints.value("desktop-entry").toString(), QStringLiteral(KAVIRA_APP_ID));
        QCOMPARE(shown.timeout, 0); // stays until the call is over
        QCOMPARE(shown.app, QStringLiteral("Kavira"));
    }

    void updateReplacesTheNotification_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("body");
        // A server without "body-markup" shows the text as it is, so escaping would put "&gt;" on
        // the screen. A server with it would take an unescaped <b> from the details for
        // formatting.
        QTest::newRow("plain body") << QStringList{"actions", "body"} << "Satış > <Kurumsal> & Destek"
                                    << "Satış > <Kurumsal> & Destek";
        QTest::newRow("markup body is escaped") << QStringList{"actions", "body", "body-markup"}
                                                << "Satış > <b>Kurumsal</b> & Destek"
                                                << "Satış &gt; &lt;b&gt;Kurumsal&lt;/b&gt; &amp; Destek";
    }

    void updateReplacesTheNotification()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, details);
        QFETCH(QString, body);
        // The provider has already met the server from init(), so it must go by the capabilities
        // of the one that replaces it.
        m_server.reset();
        startServer(capabilities);
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        const uint id = m_server->notified.first().id;
        // Set only after the announcement, so the update has to fetch the details afresh.
        m_details = details;
        m_provider->reportCallUpdated(call, QStringLiteral("Ayşe Yılmaz"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->notified.size(), 2, 3000);
        const auto &updated = m_server->notified.last();
        // The update names the old notification and keeps its id, so one notification changes in
        // place instead of a second one appearing.
        QCOMPARE(updated.replaces, id);
        QCOMPARE(updated.id, id);
        QCOMPARE(updated.summary, QStringLiteral("Ayşe Yılmaz"));
        QCOMPARE(updated.body, body);
        QCOMPARE(m_server->open(), QList<uint>{id});
    }

    // What the user's clicks on the notification do, and what they must not.
    void buttons_data()
    {
        QTest::addColumn<QStringList>("clicks"); // "key" on our notification, "key@other" on another id
        QTest::addColumn<bool>("endFirst");
        QTest::addColumn<QStringList>("performed");
        QTest::newRow("answer") << QStringList{"answer"} << false << QStringList{"answer"};
        QTest::newRow("refuse") << QStringList{"decline"} << false << QStringList{"end"};
        // The first click settles the call. A second one, whether the same button or the other,
        // must not reach the controller.
        QTest::newRow("answer clicked twice") << QStringList{"answer", "answer"} << false << QStringList{"answer"};
        QTest::newRow("refuse then answer") << QStringList{"decline", "answer"} << false << QStringList{"end"};
        // "default" is the key for a click on the notification itself, which must neither answer
        // nor refuse.
        QTest::newRow("body clicked") << QStringList{"default"} << false << QStringList{};
        // Signals of the notification service can concern other programs' notifications too, so
        // the provider has to compare the id and not just the key.
        QTest::newRow("someone else's notification") << QStringList{"answer@other"} << false << QStringList{};
        QTest::newRow("after the call ended") << QStringList{"answer"} << true << QStringList{};
    }

    void buttons()
    {
        QFETCH(QStringList, clicks);
        QFETCH(bool, endFirst);
        QFETCH(QStringList, performed);
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        const uint id = m_server->notified.first().id;
        if (endFirst)
            m_provider->reportCallEnded(call, CallProvider::EndedReason::RemoteEnded);
        for (const QString &click : clicks) {
            const bool other = click.endsWith(QLatin1String("@other"));
            // The id plus 100 is one the provider was never given. The section() call cuts
            // "answer@other" down to "answer" and leaves a plain key unchanged.
            m_server->invoke(other ? id + 100 : id, click.section(QLatin1Char('@'), 0, 0));
            QTest::qWait(50);
        }
        // Gives an unwanted action time to arrive; without it, rows that expect nothing could pass
        // too early.
        QTest::qWait(50);
        QCOMPARE(m_delegate.performed, performed);
        if (!performed.isEmpty()) // a taken call's buttons are gone
            QTRY_VERIFY_WITH_TIMEOUT(m_server->open().isEmpty(), 2000);
    }

    void dismissingTheNotificationLeavesTheCall()
    {
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        const uint id = m_server->notified.first().id;
        m_server->dismiss(id);
        QTest::qWait(50);
        QVERIFY(m_delegate.performed.isEmpty());
        // Zero stands for a call that has no notification on screen.
        QCOMPARE(m_provider->notificationFor(call), 0u);
        // An update does not bring a dismissed notification back.
        m_provider->reportCallUpdated(call, QStringLiteral("Ayşe"));
        // A notification sent again would arrive in this time and make the count 2.
        QTest::qWait(50);
        QCOMPARE(m_server->notified.size(), 1);
        // The window still answers it.
        QCOMPARE(request([&](auto done) { m_provider->requestAnswer(call, done); }), QString());
        QCOMPARE(m_delegate.performed, QStringList{"answer"});
    }

    // How the call ends decides whether a missed-call notification stays.
    void endOfTheCall_data()
    {
        // What happens before the call ends: "answer" and "end" are requests from the window,
        // "click" is the notification's button, and any other text leaves the call ringing.
        QTest::addColumn<QString>("before");
        QTest::addColumn<CallProvider::EndedReason>("reason");
        QTest::addColumn<bool>("missed");
        using Reason = CallProvider::EndedReason;
        // Only a call that the caller ended while it was still ringing counts as missed. In the
        // last row the user did nothing either, but a colleague took the call, so there is nothing
        // to report.
        QTest::newRow("caller gave up") << "" << Reason::RemoteEnded << true;
        QTest::newRow("answered from the window") << "answer" << Reason::RemoteEnded << false;
        QTest::newRow("refused from the window") << "end" << Reason::RemoteEnded << false;
        QTest::newRow("answered from the notification") << "click" << Reason::RemoteEnded << false;
        QTest::newRow("answered by a colleague") << "" << Reason::AnsweredElsewhere << false;
    }

    void endOfTheCall()
    {
        QFETCH(QString, before);
        QFETCH(CallProvider::EndedReason, reason);
        QFETCH(bool, missed);
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        m_provider->reportCallUpdated(call, QStringLiteral("Ayşe Yılmaz"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->notified.size(), 2, 3000);
        // The update replaced the announcement under the same id, so the first entry's id is valid
        // for both.
        const uint id = m_server->notified.first().id;
        if (before == QLatin1String("answer"))
            QCOMPARE(request([&](auto done) { m_provider->requestAnswer(call, done); }), QString());
        else if (before == QLatin1String("end"))
            QCOMPARE(request([&](auto done) { m_provider->requestEnd(call, done); }), QString());
        else if (before == QLatin1String("click"))
            m_server->invoke(id, QStringLiteral("answer"));
        QTest::qWait(50);
        m_provider->reportCallEnded(call, reason);
        // The call's own notification must be closed in every row, missed or not.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->closed.contains(id), 2000);
        // Leaves time for a missed-call notification, so that an unwanted one is noticed too.
        QTest::qWait(100);
        const auto last = m_server->notified.last();
        // Works in both directions: the summary must be there for a missed call and must not be
        // there otherwise.
        QCOMPARE(last.summary == QStringLiteral("Cevapsız çağrı"), missed);
        if (missed) {
            // The announcement, the update and the missed call.
            QCOMPARE(m_server->notified.size(), 3);
            // The name comes from the update and the number from the announcement, so the provider
            // has to keep both until the call ends.
            QCOMPARE(last.body, QStringLiteral("Ayşe Yılmaz · ") + number);
            // The call is over, so there is no button left to offer.
            QCOMPARE(last.actions, QStringList());
            QCOMPARE(last.hints.value("category").toString(), QStringLiteral("call.unanswered"));
            QCOMPARE(m_server->open(), QList<uint>{last.id});
        } else {
            QVERIFY(m_server->open().isEmpty());
        }
    }

    void refusedAnnouncement_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("error");
        QTest::newRow("no notification server") << "none" << "Bildirim hizmeti çalışmıyor.";
        // Here the server is present but answers with a D-Bus error, whose name ends up in the
        // text.
        QTest::newRow("server refuses") << "refuses"
                                        << "Bildirim gösterilemedi (org.freedesktop.Notifications.Error.Refused).";
    }

    // The controller shows the text; the call stays answerable from the window.
    void refusedAnnouncement()
    {
        QFETCH(QString, server);
        QFETCH(QString, error);
        if (server == QLatin1String("none"))
            m_server.reset();
        else
            m_server->failNotify(true);
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), error);
        // Both requests succeed although no notification was shown: a failed announcement must not
        // make the provider forget the call.
        QCOMPARE(request([&](auto done) { m_provider->requestSetHeld(call, true, done); }), QString());
        QCOMPARE(request([&](auto done) { m_provider->requestAnswer(call, done); }), QString());
        QCOMPARE(m_delegate.performed, (QStringList{"hold", "answer"}));
        m_provider->reportCallEnded(call, CallProvider::EndedReason::RemoteEnded);
    }

    void serverWithoutButtonsStillTells()
    {
        m_server.reset();
        // Without "actions" among the capabilities the provider must leave the buttons out and
        // still show the call.
        startServer({"body"});
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        QCOMPARE(m_server->notified.size(), 1);
        QCOMPARE(m_server->notified.first().actions, QStringList());
        QCOMPARE(request([&](auto done) { m_provider->requestAnswer(call, done); }), QString());
        QCOMPARE(m_delegate.performed, QStringList{"answer"});
    }

    void serverGoesAwayMidCall()
    {
        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        const uint id = m_server->notified.first().id;
        m_server->stop();
        // The provider must notice that the service left the bus and drop the id, without ending
        // the call.
        QTRY_COMPARE_WITH_TIMEOUT(m_provider->notificationFor(call), 0u, 3000);
        QVERIFY(m_delegate.performed.isEmpty()); // the call goes on
        // A new server starts; the old id means nothing to it, and a click on it does nothing.
        startServer();
        m_server->invoke(id, QStringLiteral("answer"));
        QTest::qWait(100);
        QVERIFY(m_delegate.performed.isEmpty());
        m_provider->reportCallEnded(call, CallProvider::EndedReason::RemoteEnded);
        // The new server's list starts empty, so its single entry is the missed call; the ringing
        // notification is not shown again.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->notified.size(), 1, 3000);
        QCOMPARE(m_server->notified.first().summary, QStringLiteral("Cevapsız çağrı"));
        // Ids are given out by each server, so closing the old id here could hit a notification
        // that has nothing to do with the call.
        QVERIFY(m_server->closed.isEmpty());
    }

    void callEndedWhileTheServerAnswers()
    {
        const QUuid call = QUuid::createUuid();
        Outcome outcome;
        m_provider->reportNewIncomingCall(call, number, outcome.completion());
        // The test does not return to the event loop between the two reports, so the call ends
        // before the server's reply with the id has been handled. The ringing notification can be
        // closed only once that id is known.
        m_provider->reportCallEnded(call, CallProvider::EndedReason::RemoteEnded);
        // The announcement still completes, and exactly once, although its call is already over.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 3000);
        QTest::qWait(100);
        // Nothing of the call stays on screen but the missed call.
        QCOMPARE(m_server->open().size(), 1);
        QCOMPARE(m_server->notified.last().summary, QStringLiteral("Cevapsız çağrı"));
    }

    void requestsForUnknownOrFailedCalls()
    {
        // A call that was never announced is turned down by the provider itself; the controller is
        // not asked.
        const QUuid unknown = QUuid::createUuid();
        QCOMPARE(request([&](auto done) { m_provider->requestAnswer(unknown, done); }), QStringLiteral("Çağrı bulunamadı."));
        QCOMPARE(request([&](auto done) { m_provider->requestEnd(unknown, done); }), QStringLiteral("Çağrı bulunamadı."));
        QVERIFY(m_delegate.performed.isEmpty());

        const QUuid call = QUuid::createUuid();
        QCOMPARE(announce(call), QString());
        // The controller now refuses: "end" is recorded as asked for, and the request reports the
        // failure.
        m_delegate.fulfil = false;
        QCOMPARE(request([&](auto done) { m_provider->requestEnd(call, done); }), QStringLiteral("Çağrı sonlandırılamadı."));
        // Without a controller nothing is performed and the request fails.
        m_provider->setDelegate(nullptr);
        // The text says that the call could not be answered, not that it was not found, so the
        // failed end above has left the call in place.
        QCOMPARE(request([&](auto done) { m_provider->requestAnswer(call, done); }), QStringLiteral("Çağrı cevaplanamadı."));
        // The answer without a delegate adds nothing, so only the refused "end" is listed.
        QCOMPARE(m_delegate.performed, QStringList{"end"});
    }
};

QTEST_GUILESS_MAIN(TestNotificationProvider)
#include "tst_notification_provider.moc"
