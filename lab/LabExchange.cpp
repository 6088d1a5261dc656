/*
 * Runs a telephone exchange on the local machine and places demo calls into it. start() brings the
 * parts up one after another, each needing the ones before it, and takes them down again if one
 * fails. Commands come through command(), either directly or over the control socket, and lead to
 * placeCall(). From there a call rings at once or, if the extension has a push endpoint, goes
 * through pushThenCall() and callWhenRegistered() first. m_call is the one call allowed at a time,
 * and m_callUUID ties it to its state in the panel.
 */
#include "lab/LabExchange.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace kavira::lab {

namespace {

// A push is on its way at most this long; then the woken extension has this
// long to register before the demo caller gives up.
constexpr int kPushTimeoutMs = 10000;
constexpr int kBindingWaitMs = 30000;
constexpr int kBindingPollMs = 250;

// SIP passwords of one run: random, never printed.
QString randomPassword()
{
    // Characters that are easily confused, such as l, I, O, 0 and 1, are left out.
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString out;
    // sizeof counts the closing zero byte: 57 bytes here, so bounded(56) picks an index from 0 to
    // 55.
    for (int i = 0; i < 20; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)]);
    return out;
}

bool isNumber(const QString &text)
{
    // Digits only, so neither a plus sign nor a space passes; defaultCaller() with its 11 digits
    // does.
    static const QRegularExpression form(QStringLiteral("^[0-9]{2,15}$"));
    return form.match(text).hasMatch();
}

// Waits in the event loop, at most timeoutMs, until done() holds.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // The nested loop keeps sockets and timers served while the caller waits, so other slots can
    // run before this returns. The condition is looked at every 50 ms, which means the wait can
    // overrun timeoutMs by about one tick.
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start(50);
    // Skips the loop if the condition already holds. The last look below decides the result, so a
    // condition met just at the deadline still counts.
    if (!done())
        loop.exec();
    return done();
}

} // namespace

LabExchange::LabExchange(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    if (m_options.runDir.isEmpty())
        m_options.runDir = RunFolder::defaultPath();
    if (m_options.certsDir.isEmpty())
        m_options.certsDir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                             + QStringLiteral("/kavira-lab/certs");
    // start() creates the certificates in this folder; until then the paths taken from m_certs
    // need not exist.
    m_certs.folder = m_options.certsDir;
}

LabExchange::~LabExchange()
{
    // Parties first: they unregister while the server still runs.
    m_distributor.reset();
    m_control.reset();
    m_call.reset();
    m_echo.reset();
    m_tone.reset();
    // The server's handler calls into m_panel, so the server goes here, while the panel stays
    // until the members are destroyed.
    m_server.reset();
    if (m_kamailio)
        m_kamailio->stop();
    m_kamailio.reset();
    m_run.reset();
}

SIPOptions LabExchange::agentOptions() const
{
    // Shared by both answering parties and, for its network part, by the demo caller, so that they
    // all check the server against the exchange's own certificate authority.
    SIPOptions options;
    options.network = NetworkConfig{QString(), m_certs.caFile()};
    options.media.loopbackOnly = true;
    options.reconnectMs = 1000;
    options.settings = nullptr;
    return options;
}

bool LabExchange::start()
{
    // Every failing step returns through here. It can run at any stage, since resetting an empty
    // pointer does nothing, and it keeps the destructor's order: parties before the server and
    // Kamailio, the run folder last.
    auto fail = [this](const QString &text) {
        m_error = text;
        m_control.reset();
        m_echo.reset();
        m_tone.reset();
        m_server.reset();
        if (m_kamailio)
            m_kamailio->stop();
        m_kamailio.reset();
        m_run.reset();
        return false;
    };

    if (Kamailio::binary().isEmpty())
        return fail(QStringLiteral("kamailio bulunamadı; Debian paketleri: kamailio kamailio-websocket-modules kamailio-tls-modules (./scripts/install-deps.sh)"));

    m_run = std::make_unique<RunFolder>(m_options.runDir);
    QString error, stale;
    if (!m_run->claim(error, stale)) {
        m_run.reset(); // not ours: leave it as it is
        return fail(error);
    }
    // The folder was claimed all the same; what claim() has to say about an earlier run is passed
    // on as a note, not as an error.
    if (!stale.isEmpty())
        emit note(stale);

    if (!m_certs.ensure(error))
        return fail(error);

    // The panel is built before Kamailio, so the lambda looks m_kamailio up at each request and
    // answers with an empty object as long as there is none.
    m_panel = std::make_unique<DemoPanel>(DemoPanel::builtInData(), [this](const QString &user) {
        return m_kamailio ? m_kamailio->credentials(user) : QJsonObject();
    });
    if (m_panel->data().isEmpty())
        return fail(QStringLiteral("demo veri seti okunamadı"));
    connect(m_panel.get(), &DemoPanel::note, this, &LabExchange::note);

    m_server = std::make_unique<PanelServer>(
        m_certs.certificateFile(), m_certs.keyFile(),
        [this](const PanelServer::Request &request) { return m_panel->handle(request); }, m_options.panelPort);
    m_server->setRecording(false);
    // Only a port the user chose can be named as taken; with 0 the failure is that no free one was
    // found.
    if (!m_server->isListening())
        return fail(m_options.panelPort ? QStringLiteral("panel portu %1 kullanımda").arg(m_options.panelPort)
                                        : QStringLiteral("panel için boş port bulunamadı"));

    // Each SIP user gets a new password on every start. The panel and the demo parties both obtain
    // it through Kamailio's credentials(), so nobody has to be told it.
    Kamailio::Config config;
    for (const QString &user : m_panel->sipUsers())
        config.users.insert(user, randomPassword());
    m_kamailio = std::make_unique<Kamailio>(m_certs.folder, m_run->kamailioFolder());
    m_kamailio->setNumberPassword(randomPassword());
    // Only the first line of the error is kept, because errorText() promises a single line.
    if (!m_kamailio->start(config))
        return fail(QStringLiteral("Kamailio başlatılamadı: ") + m_kamailio->errorText().section(u'\n', 0, 0));

    // The parties need a running Kamailio to register with, and their numbers come from the
    // panel's data.
    m_echo = std::make_unique<AnsweringParty>(AnsweringParty::Kind::Echo,
                                              m_kamailio->credentials(m_panel->partyNumber(QStringLiteral("echo"))),
                                              agentOptions());
    m_tone = std::make_unique<AnsweringParty>(AnsweringParty::Kind::Tone,
                                              m_kamailio->credentials(m_panel->partyNumber(QStringLiteral("tone"))),
                                              agentOptions());
    for (AnsweringParty *party : {m_echo.get(), m_tone.get()}) {
        connect(party, &AnsweringParty::note, this, &LabExchange::note);
        party->start();
    }
    // Both must be registered within 20 seconds; one alone is not enough, as banner() offers both
    // numbers for calling.
    if (!waitUntil([this] { return m_echo->isRegistered() && m_tone->isRegistered(); }, 20000))
        return fail(QStringLiteral("demo dahilileri kaydolamadı"));

    // The control socket opens last, so a command from another terminal finds the parties already
    // registered. The access option limits it to the same user and only takes effect if set before
    // listen().
    m_control = std::make_unique<QLocalServer>();
    m_control->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_control->listen(m_run->controlSocket()))
        return fail(QStringLiteral("kontrol soketi açılamadı: ") + m_control->errorString());
    connect(m_control.get(), &QLocalServer::newConnection, this, &LabExchange::acceptControl);
    // Comes after the last step that can fail: without a distributor the exchange still works, so
    // its outcome does not change the result of start().
    offerPushDistributor();
    return true;
}

void LabExchange::offerPushDistributor()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A machine without a session bus is an ordinary case and gets no note.
    if (!bus.isConnected() || !bus.interface())
        return;
    // Lists the names on the bus at this moment; a distributor that is installed but not running
    // does not count.
    const QStringList names = bus.interface()->registeredServiceNames().value();
    const bool desktopHasOne = std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.startsWith(QLatin1String("org.unifiedpush.Distributor."));
    });
    if (desktopHasOne)
        return;
    m_distributor = std::make_unique<PushDistributor>(bus, QStringLiteral("KaviraLab"));
    // Dropped again if it does not run, so that a set m_distributor means a working one; banner()
    // relies on that.
    if (!m_distributor->isRunning()) {
        m_distributor.reset();
        emit note(QStringLiteral("çağrı bildirimi dağıtıcısı başlatılamadı; çağrılar bildirimsiz gelir"));
    }
}

// Needs a successful start(), as it reads the panel, the server and the certificate paths without
// checking them.
QStringList LabExchange::banner(const QString &program, bool typing) const
{
    const QJsonObject data = m_panel->data();
    QStringList lines;
    lines << QStringLiteral("Kavira yerel santral hazır (yalnızca 127.0.0.1).")
          << QStringLiteral("  Panel:             https://%1").arg(m_server->host())
          << QStringLiteral("  Santral numarası:  %1").arg(m_panel->companyPhone());
    // Passing both texts to one arg() call fills them in a single pass, so a %1 inside a name or
    // password is left as it is.
    for (const QJsonValue &u : data.value(QStringLiteral("users")).toArray())
        lines << QStringLiteral("  Kullanıcı:         %1 | Şifre: %2")
                     .arg(u.toObject().value(QStringLiteral("name")).toString(),
                          u.toObject().value(QStringLiteral("password")).toString());
    QStringList extensions;
    for (const QJsonValue &e : data.value(QStringLiteral("extensions")).toArray())
        extensions << e.toObject().value(QStringLiteral("extension_number")).toString() + u' '
                          + e.toObject().value(QStringLiteral("label")).toString();
    const QJsonObject parties = data.value(QStringLiteral("parties")).toObject();
    lines << QStringLiteral("  Dahililer:         %1").arg(extensions.join(QStringLiteral(", ")));
    for (const QString &party : {QStringLiteral("echo"), QStringLiteral("tone")})
        lines << QStringLiteral("  Aranabilir:        %1 (%2)")
                     .arg(parties.value(party).toObject().value(QStringLiteral("number")).toString(),
                          parties.value(party).toObject().value(QStringLiteral("label")).toString());
    lines << QStringLiteral("  Gelen demo çağrı:  başka bir terminalde: %1 call 201 [--from %2]").arg(program, defaultCaller());
    if (typing)
        lines << QStringLiteral("                     ya da buraya \"call 201\" yazıp Enter'a basın.");
    if (m_distributor)
        lines << QStringLiteral("  Çağrı bildirimi:   %1 (bu oturumun D-Bus'ında)").arg(m_distributor->busName());
    // The last two lines have the form NAME=value, so they can be copied as environment settings.
    lines << QStringLiteral("  Durdurmak için Ctrl+C.")
          << QStringLiteral("KAVIRA_PANEL_HOST=%1").arg(m_server->host())
          << QStringLiteral("KAVIRA_EXTRA_CA=%1").arg(m_certs.caFile());
    return lines;
}

// Answers begin with "tamam:" for a call accepted and "hata:" for a refusal; a blank line gets an
// empty answer.
QString LabExchange::command(const QString &line)
{
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    if (words.first() == QLatin1String("call")) {
        QString extension, from = defaultCaller();
        // In "call 201 --from 05321234567" the first word after call becomes the extension, and
        // --from takes the word after it. A second bare word, an unknown option or a --from at the
        // end gets the usage text. A missing extension passes this loop and is refused by
        // placeCall().
        for (int i = 1; i < words.size(); ++i) {
            if (words[i] == QLatin1String("--from") && i + 1 < words.size())
                from = words[++i];
            else if (extension.isEmpty() && !words[i].startsWith(u'-'))
                extension = words[i];
            else
                return QStringLiteral("hata: kullanım: call DAHİLİ [--from NUMARA]");
        }
        return placeCall(extension, from);
    }
    if (words.first() == QLatin1String("help"))
        return QStringLiteral("komutlar: call DAHİLİ [--from NUMARA]");
    return QStringLiteral("hata: bilinmeyen komut \"%1\" (help yazın)").arg(words.first());
}

// Checks everything before it creates the call, so a refusal leaves no state behind. The answer
// only says that the call is under way; how it goes on is reported through note().
QString LabExchange::placeCall(const QString &extension, const QString &from)
{
    if (!isNumber(extension))
        return QStringLiteral("hata: kullanım: call DAHİLİ [--from NUMARA]");
    if (!isNumber(from))
        return QStringLiteral("hata: arayan numara yalnızca rakam olmalı (2-15 hane)");
    if (m_panel->sipUsers().contains(from))
        return QStringLiteral("hata: %1 santralin kendi numarası; başka bir arayan numara seçin").arg(from);
    // A registered push wakes Kavira up, so the extension need not be
    // registered yet; without one it must be.
    const QString extensionID = m_panel->extensionID(extension);
    const QUrl endpoint = extensionID.isEmpty() ? QUrl() : m_panel->pushEndpoint(extensionID);
    if (endpoint.isEmpty() && !m_kamailio->hasBinding(extension))
        return QStringLiteral("hata: %1 dahilisi şu anda kayıtlı değil (Kavira'da dahiliyi başlatın)").arg(extension);
    // m_call is also set while a push is on its way or the extension is awaited, so a second
    // command is refused then too.
    if (m_call)
        return QStringLiteral("hata: bir demo çağrı zaten sürüyor (%1 → %2)").arg(m_call->from(), m_call->extension());
    m_call = std::make_unique<DemoCall>(m_kamailio->credentials(from), extension, agentOptions().network);
    // Empty means a call without a push. The handlers below then leave the panel alone and cannot
    // touch the state of an earlier call.
    m_callUUID.clear();
    connect(m_call.get(), &DemoCall::note, this, &LabExchange::note);
    connect(m_call.get(), &DemoCall::answered, this, [this] {
        if (!m_callUUID.isEmpty())
            m_panel->setCallState(m_callUUID, QStringLiteral("active"));
    });
    connect(m_call.get(), &DemoCall::finished, this, [this] {
        if (!m_callUUID.isEmpty())
            m_panel->setCallState(m_callUUID, QStringLiteral("ended"));
        // Not from inside the call's own report.
        QTimer::singleShot(0, this, [this] { m_call.reset(); });
    });
    // Nothing to wake up: the check above has found the extension registered, so it rings
    // directly.
    if (endpoint.isEmpty()) {
        m_call->start();
        return QStringLiteral("tamam: %1 numarasından %2 dahilisi aranıyor").arg(from, extension);
    }
    // The panel knows the call as ringing before the push leaves, and the push carries the same
    // id.
    m_callUUID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_panel->setCallState(m_callUUID, QStringLiteral("ringing"));
    pushThenCall(endpoint, {{QStringLiteral("call_uuid"), m_callUUID},
                            {QStringLiteral("caller"), from},
                            {QStringLiteral("extension_id"), extensionID}});
    return QStringLiteral("tamam: %1 dahilisine anlık bildirim gönderiliyor, sonra %2 numarasından aranacak")
        .arg(extension, from);
}

void LabExchange::pushThenCall(const QUrl &endpoint, const QJsonObject &payload)
{
    // Only ever this machine, whatever was registered.
    if (!DemoPanel::isLocalEndpoint(endpoint))
        return;
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("TTL"), QByteArrayLiteral("60"));
    request.setRawHeader(QByteArrayLiteral("Urgency"), QByteArrayLiteral("high"));
    // The check above covers only this address; following a redirect could carry the push to
    // another machine.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A push that gets stuck is aborted, which also ends in finished(), so the call does not wait
    // for it forever.
    request.setTransferTimeout(kPushTimeoutMs);
    QNetworkReply *reply = m_network.post(request, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    // The id is copied because the reply can arrive when this call is gone and another has taken
    // its place; the comparison below then leaves the newer call alone.
    const QString call = m_callUUID;
    connect(reply, &QNetworkReply::finished, this, [this, reply, call] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        emit note(reply->error() == QNetworkReply::NoError
                      ? QStringLiteral("Anlık bildirim gönderildi (HTTP %1)").arg(status)
                      : QStringLiteral("Anlık bildirim gönderilemedi: %1").arg(reply->errorString()));
        // Goes on even if the push failed, since the extension may be registered already or
        // register by itself.
        if (m_call && m_callUUID == call)
            callWhenRegistered(0);
    });
}

void LabExchange::callWhenRegistered(int attempt)
{
    if (!m_call)
        return;
    if (m_kamailio->hasBinding(m_call->extension())) {
        m_call->start();
        return;
    }
    // 30000 / 250 gives 120, so the binding is looked up at attempts 0 to 120, about 30 seconds in
    // all.
    if (attempt >= kBindingWaitMs / kBindingPollMs) {
        emit note(QStringLiteral("Demo çağrı %1: dahili kaydolmadı, çağrı yapılmadı").arg(m_call->extension()));
        m_panel->setCallState(m_callUUID, QStringLiteral("ended"));
        // The call was not started and none of its signals is running, so it can be deleted right
        // here, unlike in the finished handler. That also frees the place for the next command.
        m_call.reset();
        return;
    }
    QTimer::singleShot(kBindingPollMs, this, [this, attempt] { callWhenRegistered(attempt + 1); });
}

void LabExchange::acceptControl()
{
    // One signal may stand for several waiting clients, so the loop takes them all.
    while (QLocalSocket *socket = m_control->nextPendingConnection()) {
        // A pending socket belongs to the server object; with the exchange as parent it no longer
        // goes when m_control is reset.
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            // A line may arrive in pieces: without its end the slot waits for the next readyRead,
            // but gives up on a client that has sent over 1024 bytes.
            if (!socket->canReadLine()) {
                // One short line is all a client sends.
                if (socket->bytesAvailable() > 1024)
                    socket->abort();
                return;
            }
            const QString line = QString::fromUtf8(socket->readLine(1024)).trimmed();
            socket->write(command(line).toUtf8() + '\n');
            // Each connection gets one command and one answer; the socket still sends what is
            // waiting to be written before it closes.
            socket->disconnectFromServer();
        });
    }
}

} // namespace kavira::lab
