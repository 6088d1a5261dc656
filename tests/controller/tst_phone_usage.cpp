/*
 * Checks how the controller reads usage figures, chooses an SMS sender and sends a message, with
 * the panel's replies scripted. init() builds a new phone for every data row, waits for startup to
 * end in login and clears the recorded requests, so that the action lists hold only what the test
 * caused. A send asks for usage, fetches the sender titles if none is selected, posts the message
 * and asks for usage again; several tests stop it at one of these steps. failure() gives the error
 * text of an operation, and no value when it succeeded.
 */
#include "tests/controller/PhoneFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

namespace {

// Going through the JSON parser gives the values the types they have in a real reply. Text that is
// not a JSON object yields an empty map.
QVariantMap usageFrom(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

// Puts the usage text into the body as it stands, so a row decides exactly what goes over the
// wire.
TestPanel::Reply usageReply(const QByteArray &usageJson)
{
    return TestPanel::Reply{200, {}, R"({"success":true,"usage":)" + usageJson + "}"};
}

} // namespace

class PhoneUsageTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        f = std::make_unique<PhoneFixture>();
        f->start();
        QTRY_COMPARE(f->phone->phaseName(), QString("login"));
        f->panel.clearRequests();
    }
    void cleanup() { f.reset(); }

    void usageQueries_data()
    {
        QTest::addColumn<QByteArray>("usage");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("value");
        const QString unknown = "Bakiye bilgisi alınamadı.";
        // An empty map counts as not loaded: the item stays enabled, but the reason says that the
        // balance is unknown.
        QTest::newRow("nothing loaded") << QByteArray("{}") << "sms" << true << unknown << "—";
        QTest::newRow("disabled with reason")
            << QByteArray(R"({"sms":{"enabled":false,"reason":"SMS paketi yok."}})") << "sms" << false
            << "SMS paketi yok." << "—";
        QTest::newRow("disabled without reason") << QByteArray(R"({"sms":{"enabled":false},"voice":{}})") << "sms"
                                                 << false << "" << "—";
        // Only a real boolean false disables an item. The text "false" leaves it enabled, and a
        // reason that is not text reads as empty.
        QTest::newRow("enabled of wrong type") << QByteArray(R"({"sms":{"enabled":"false","reason":7}})") << "sms"
                                               << true << "" << "—";
        // Something was loaded but not this item, so the reason is empty, unlike in the row with
        // the empty map.
        QTest::newRow("item missing, usage loaded") << QByteArray(R"({"voice":{"enabled":false}})") << "sms" << true
                                                    << "" << "—";
        QTest::newRow("item a number") << QByteArray(R"({"sms_units":5})") << "sms_units" << true << "" << "5";
        QTest::newRow("whole number") << QByteArray(R"({"voice_minutes":120})") << "voice_minutes" << true << ""
                                      << "120";
        // 120.0 is shown without a fraction, the same as 120.
        QTest::newRow("whole as fraction") << QByteArray(R"({"voice_minutes":120.0})") << "voice_minutes" << true
                                           << "" << "120";
        QTest::newRow("fraction") << QByteArray(R"({"credit_tl":12.5})") << "credit_tl" << true << "" << "12.5";
        // Must come out as typed, without the extra digits of the nearest binary value.
        QTest::newRow("small fraction") << QByteArray(R"({"credit_tl":0.1})") << "credit_tl" << true << "" << "0.1";
        QTest::newRow("negative") << QByteArray(R"({"credit_tl":-3})") << "credit_tl" << true << "" << "-3";
        // Only JSON numbers are shown. QVariant would gladly turn the text "12" into 12 and true
        // into 1, so the type has to be looked at before any conversion.
        QTest::newRow("number as text") << QByteArray(R"({"credit_tl":"12"})") << "credit_tl" << true << "" << "—";
        QTest::newRow("boolean") << QByteArray(R"({"credit_tl":true})") << "credit_tl" << true << "" << "—";
        QTest::newRow("null") << QByteArray(R"({"credit_tl":null})") << "credit_tl" << true << "" << "—";
    }
    void usageQueries()
    {
        QFETCH(QByteArray, usage);
        QFETCH(QString, key);
        QFETCH(bool, enabled);
        QFETCH(QString, reason);
        QFETCH(QString, value);
        f->phone->setUsage(usageFrom(usage));
        QCOMPARE(f->phone->usageEnabled(key), enabled);
        QCOMPARE(f->phone->usageReason(key), reason);
        QCOMPARE(f->phone->usageValue(key), value);
    }

    void loadUsage_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QVariantMap>("usage");
        // The expected map is parsed from the same JSON as the reply, so the number types on both
        // sides agree.
        QTest::newRow("record") << QByteArray(R"({"success":true,"usage":{"sms_units":4,"credit_tl":12.5,"sms":{"enabled":false,"reason":"Yok."}}})")
                                << 200
                                << usageFrom(R"({"sms_units":4,"credit_tl":12.5,"sms":{"enabled":false,"reason":"Yok."}})");
        QTest::newRow("not a record") << QByteArray(R"({"success":true,"usage":[1]})") << 200 << QVariantMap{};
        QTest::newRow("missing") << QByteArray(R"({"success":true})") << 200 << QVariantMap{};
        // The usage sent along with a refusal is not taken over.
        QTest::newRow("refused") << QByteArray(R"({"success":false,"usage":{"sms_units":4}})") << 200 << QVariantMap{};
        QTest::newRow("server error") << QByteArray("oops") << 500 << QVariantMap{};
    }
    void loadUsage()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QVariantMap, usage);
        // An old value, so that an empty result shows that the failed load cleared the usage and
        // did not merely leave it unset.
        f->phone->setUsage({{"stale", 1}});
        f->panel.enqueue("operator_usage", TestPanel::Reply{status, {}, reply});
        // No error comes out in any row, even for the 500: failed usage shows only as an empty
        // map.
        QVERIFY(!failure(f->phone->loadUsage()));
        QCOMPARE(f->phone->usage(), usage);
        QCOMPARE(f->panel.requests().last().endpoint, API::sessionEndpoint);
    }

    void smsMetadata_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("senders");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<std::optional<QString>>("error");
        const auto none = std::optional<QString>();
        const auto noSender = std::optional<QString>("SMS gönderici başlığı bulunamadı.");
        // The rows follow one order: a default that is non-empty text is selected, else the first
        // sender, else there is an error.
        QTest::newRow("default given") << QByteArray(R"({"success":true,"senders":["A","B"],"default_sender":"B"})")
                                       << QStringList{"A", "B"} << "B" << none;
        QTest::newRow("no default: first")
            << QByteArray(R"({"success":true,"senders":["A","B"]})") << QStringList{"A", "B"} << "A" << none;
        QTest::newRow("empty default: first")
            << QByteArray(R"({"success":true,"senders":["A"],"default_sender":""})") << QStringList{"A"} << "A" << none;
        // The default need not be in the list. X is selected although there are no senders, and
        // because something is selected there is no error.
        QTest::newRow("default outside the list")
            << QByteArray(R"({"success":true,"senders":[],"default_sender":"X"})") << QStringList{} << "X" << none;
        QTest::newRow("empty default, no senders")
            << QByteArray(R"({"success":true,"senders":[],"default_sender":""})") << QStringList{} << "" << noSender;
        // The 3 spoils the whole list, so "A" is not available as a sender either.
        QTest::newRow("senders not all text") << QByteArray(R"({"success":true,"senders":["A",3]})") << QStringList{}
                                              << "" << noSender;
        QTest::newRow("default of wrong type")
            << QByteArray(R"({"success":true,"senders":["A"],"default_sender":5})") << QStringList{"A"} << "A" << none;
        // The panel's own text is reported in place of the one about missing titles.
        QTest::newRow("refused") << QByteArray(R"({"success":false,"message":"Yetkiniz yok."})") << QStringList{}
                                 << "" << std::optional<QString>("Yetkiniz yok.");
    }
    void smsMetadata()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, senders);
        QFETCH(QString, selected);
        QFETCH(std::optional<QString>, error);
        f->panel.enqueue("sms_metadata", TestPanel::Reply{200, {}, reply});
        QCOMPARE(failure(f->phone->loadSMSMetadata()), error);
        QCOMPARE(f->phone->senders(), senders);
        QCOMPARE(f->phone->selectedSender(), selected);
        QCOMPARE(f->panel.requests().last().endpoint, API::operatorEndpoint);
    }

    void sendSMS_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sentTo"); // empty: refused before sending
        const QString unchecked = "Numara ve mesajı kontrol edin.";
        // Eleven digits once the spaces are gone; the leading zero is dropped and +90 put in front
        // of the ten that remain. The next row has twelve digits with the country code and ends in
        // the same number.
        QTest::newRow("spaces and leading zero") << "0 532 123 45 67" << "Merhaba" << "+905321234567";
        QTest::newRow("with country code") << "+90 (532) 123-45-67" << "Merhaba" << "+905321234567";
        QTest::newRow("exactly ten") << "5321234567" << "x" << "+905321234567";
        QTest::newRow("nine digits") << "532123456" << "Merhaba" << "";
        // White space alone counts as no text.
        QTest::newRow("blank text") << "5321234567" << " \n\t\r\n " << "";
        QTest::newRow("empty text") << "5321234567" << "" << "";
        QTest::newRow("no number") << "" << "Merhaba" << "";
    }
    void sendSMS()
    {
        QFETCH(QString, recipient);
        QFETCH(QString, text);
        QFETCH(QString, sentTo);
        // Startup ended in login, so no sender is selected and the send has to fetch them. Rows
        // refused before sending leave this reply unused.
        f->panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{"ACME", "B"}}}));
        const auto error = failure(f->phone->sendSMS(recipient, text));
        if (sentTo.isEmpty()) {
            QCOMPARE(error, std::optional<QString>("Numara ve mesajı kontrol edin."));
            QVERIFY(f->panel.requests("sms_send").isEmpty());
            // The error is handed to the caller only; the phone's own message stays as it was.
            QCOMPARE(f->phone->message(), QString());
            return;
        }
        QCOMPARE(error, std::nullopt);
        // The first usage request decides whether SMS is allowed, the last one picks up the
        // balance after the send.
        QCOMPARE(f->panel.actions(), QStringList({"operator_usage", "sms_metadata", "sms_send", "operator_usage"}));
        const auto sent = f->panel.requests("sms_send").first();
        QCOMPARE(sent.field("recipient"), sentTo);
        // The reply names no default, so the first title is used.
        QCOMPARE(sent.field("sender"), QString("ACME"));
        QCOMPARE(sent.field("message"), text);
        QCOMPARE(sent.endpoint, API::operatorEndpoint);
        QCOMPARE(f->phone->message(), QString("SMS gönderildi."));
    }

    void smsTextIsSentAsTyped()
    {
        // With a sender already selected the metadata request falls away, leaving three actions
        // instead of four.
        f->phone->setSenders({"ACME"});
        f->phone->setSelectedSender("ACME");
        QVERIFY(!failure(f->phone->sendSMS("05321234567", "  selam\n")));
        QCOMPARE(f->panel.actions(), QStringList({"operator_usage", "sms_send", "operator_usage"}));
        // Spaces and line end go out untouched; trimming may serve to detect a blank text but must
        // not change what is sent.
        QCOMPARE(f->panel.requests("sms_send").first().field("message"), QString("  selam\n"));
    }

    void smsGates_data()
    {
        QTest::addColumn<QByteArray>("usage"); // empty: the usage request fails
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<bool>("sent");
        QTest::newRow("disabled with reason") << QByteArray(R"({"sms":{"enabled":false,"reason":"SMS paketi yok."}})")
                                              << std::optional<QString>("SMS paketi yok.") << false;
        // An empty error text is still an error. The optional keeps it apart from no value, which
        // would mean that the message went out.
        QTest::newRow("disabled without reason")
            << QByteArray(R"({"sms":{"enabled":false}})") << std::optional<QString>("") << false;
        // A failed request leaves the usage empty, and an item of an empty usage counts as
        // enabled, so a panel fault does not block the message.
        QTest::newRow("usage unknown counts as enabled") << QByteArray() << std::optional<QString>() << true;
    }
    void smsGates()
    {
        QFETCH(QByteArray, usage);
        QFETCH(std::optional<QString>, error);
        QFETCH(bool, sent);
        f->phone->setSenders({"ACME"});
        f->phone->setSelectedSender("ACME");
        // Answers the first usage request only, the one that opens or closes the gate.
        f->panel.enqueue("operator_usage", usage.isEmpty() ? TestPanel::Reply{500, {}, "down"} : usageReply(usage));
        QCOMPARE(failure(f->phone->sendSMS("5321234567", "Merhaba")), error);
        QCOMPARE(f->panel.requests("sms_send").size(), sent ? 1 : 0);
    }

    void noSenderTitleStopsTheSend()
    {
        f->panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{}}}));
        // The error comes from the metadata step and ends the send before anything is posted.
        QCOMPARE(failure(f->phone->sendSMS("5321234567", "Merhaba")),
                 std::optional<QString>("SMS gönderici başlığı bulunamadı."));
        QVERIFY(f->panel.requests("sms_send").isEmpty());
    }

    void refusedSendIsThrown()
    {
        f->phone->setSenders({"ACME"});
        f->phone->setSelectedSender("ACME");
        f->panel.enqueue("sms_send", TestPanel::json({{"success", false}, {"message", "Yetersiz bakiye."}}));
        QCOMPARE(failure(f->phone->sendSMS("5321234567", "Merhaba")), std::optional<QString>("Yetersiz bakiye."));
        QCOMPARE(f->phone->message(), QString());
        // The lock has to be released on the way out through the error as well.
        QVERIFY(!f->api->lock().busy());
    }

private:
    // A pointer, so that every row gets a new fixture. cleanup() runs after a failed row too, so
    // no state passes on to the next.
    std::unique_ptr<PhoneFixture> f;
};

QTEST_GUILESS_MAIN(PhoneUsageTest)
#include "tst_phone_usage.moc"
