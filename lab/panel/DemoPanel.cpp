/*
 * Answers form-encoded panel requests from a JSON data set held in memory, keeping sign-in state
 * per browser-style session. A request enters through handle(), which picks the action by name and
 * endpoint, finds or creates the session, checks the form token and the sign-in, then calls the
 * matching member function. Signing in takes a fixed order: "session" to get a form token,
 * "lookup" with the company's number, then "login". Push registrations and call states sit in
 * separate tables that handlers share with the public methods, and note() reports what happened to
 * whoever watches.
 */
#include "lab/panel/DemoPanel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

namespace kavira::lab {

namespace {

// Endpoint names as they arrive in the request path; the action table in handle() refers to these
// objects by reference, so they must live as long as the program.
const QString kNative = QStringLiteral("native-phone.php");
const QString kConsole = QStringLiteral("call-console-actions.php");
const QString kOperator = QStringLiteral("desktop-operator-actions.php");
const QByteArray kCookie = QByteArrayLiteral("kavira_lab_session");
constexpr int kMaxSessions = 256;

// Fills 24 bytes as six 32-bit words from the system generator and returns 48 hex characters. The
// byte count must stay a multiple of four, otherwise the trailing bytes would be left
// uninitialized. Hex also needs no escaping in a cookie or a form field.
QString randomToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// Keeps ASCII 0-9 only, so spaces, brackets, a leading plus and digits of other scripts all drop
// out.
QString digits(const QString &text)
{
    QString out;
    for (const QChar c : text)
        if (c >= u'0' && c <= u'9')
            out += c;
    return out;
}

// Numbers are the same when their last ten digits are (0 532 ... and +90 532 ...).
bool sameNumber(const QString &a, const QString &b)
{
    const QString x = digits(a), y = digits(b);
    // Two texts without digits would otherwise compare equal as empty strings, and a blank number
    // would match a record that has none.
    if (x.isEmpty() || y.isEmpty())
        return false;
    // "0 532 000 00 01" gives 11 digits and "+90 532 000 00 01" gives 12; both end in 5320000001
    // and match. When either side is shorter than ten digits the whole strings must agree, so 112
    // and 0112 differ.
    if (x.size() >= 10 && y.size() >= 10)
        return x.right(10) == y.right(10);
    return x == y;
}

// Works on its own copy of the fields and sets "success" last, so a field of that name passed in
// is overwritten.
PanelServer::Reply ok(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("success"), true);
    return PanelServer::json(fields);
}

// Serves for an absent field and for a malformed one alike: status 422 with the form field's name
// in the text.
PanelServer::Reply missing(const QString &field)
{
    return PanelServer::refusal(QStringLiteral("Eksik veya hatalı alan: %1").arg(field), 422);
}

} // namespace

// The credentials callback is called without a check for emptiness, so it must hold a callable
// before a client asks for credentials.
DemoPanel::DemoPanel(QJsonObject data, SipCredentials credentials, QObject *parent)
    : QObject(parent), m_data(std::move(data)), m_credentials(std::move(credentials))
{
}

// Gives an empty object when the resource can't be opened or isn't a JSON object. Lookups on that
// don't fail, they just come back empty.
QJsonObject DemoPanel::builtInData()
{
    QFile file(QStringLiteral(":/kavira-lab/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A key missing at any level of the chain turns into an empty object and finally an empty string;
// the other data accessors rely on the same behaviour.
QString DemoPanel::companyPhone() const
{
    return m_data.value(QStringLiteral("company")).toObject().value(QStringLiteral("phone")).toString();
}

QString DemoPanel::outboundUser() const
{
    return m_data.value(QStringLiteral("outbound")).toObject().value(QStringLiteral("sip_username")).toString();
}

QString DemoPanel::partyNumber(const QString &party) const
{
    return m_data.value(QStringLiteral("parties")).toObject().value(party).toObject().value(QStringLiteral("number")).toString();
}

QStringList DemoPanel::sipUsers() const
{
    QStringList users;
    for (const QJsonValue &e : m_data.value(QStringLiteral("extensions")).toArray())
        users << e.toObject().value(QStringLiteral("extension_number")).toString();
    users << outboundUser() << partyNumber(QStringLiteral("echo")) << partyNumber(QStringLiteral("tone"));
    // Records without a number leave empty strings in the list, which are dropped here. Duplicates
    // stay.
    users.removeAll(QString());
    return users;
}

QString DemoPanel::extensionNumber(const QString &extensionID) const
{
    return extension(extensionID).value(QStringLiteral("extension_number")).toString();
}

// Compares the number's exact text, unlike sameNumber(), and the first extension that matches
// wins.
QString DemoPanel::extensionID(const QString &number) const
{
    for (const QJsonValue &e : m_data.value(QStringLiteral("extensions")).toArray())
        if (e.toObject().value(QStringLiteral("extension_number")).toString() == number)
            return e.toObject().value(QStringLiteral("id")).toString();
    return {};
}

// An empty object means no such user. Ids in the data must be JSON numbers, since toInt() turns a
// string into 0, and 0 is kept for "nobody signed in".
QJsonObject DemoPanel::user(int id) const
{
    for (const QJsonValue &u : m_data.value(QStringLiteral("users")).toArray())
        if (u.toObject().value(QStringLiteral("id")).toInt() == id)
            return u.toObject();
    return {};
}

QJsonObject DemoPanel::extension(const QString &id) const
{
    for (const QJsonValue &e : m_data.value(QStringLiteral("extensions")).toArray())
        if (e.toObject().value(QStringLiteral("id")).toString() == id)
            return e.toObject();
    return {};
}

// Needs both halves: the id must be listed for the session's user, and an extension with that id
// must exist. A listed id with no record behind it is refused. The list must hold strings, because
// a JSON number 7 doesn't equal "7".
bool DemoPanel::mayUse(const Session &session, const QString &extensionID) const
{
    return user(session.user).value(QStringLiteral("extensions")).toArray().contains(extensionID)
           && !extension(extensionID).isEmpty();
}

// Reads the user and the form token from the session as they are now, so callers must update both
// before calling it.
QJsonObject DemoPanel::signedInFields(const Session &session) const
{
    const QJsonObject company = m_data.value(QStringLiteral("company")).toObject();
    QJsonArray extensions;
    for (const QJsonValue &id : user(session.user).value(QStringLiteral("extensions")).toArray()) {
        const QJsonObject e = extension(id.toString());
        // Ids that point at no extension are left out, so the client isn't offered one that
        // mayUse() would refuse.
        if (!e.isEmpty())
            extensions.append(e);
    }
    return QJsonObject{
        {QStringLiteral("authenticated"), true},
        {QStringLiteral("company_id"), company.value(QStringLiteral("id")).toInt()},
        {QStringLiteral("company_name"), company.value(QStringLiteral("name")).toString()},
        {QStringLiteral("user_name"), user(session.user).value(QStringLiteral("name")).toString()},
        {QStringLiteral("extensions"), extensions},
        {QStringLiteral("csrf"), session.csrf},
    };
}

// Stores a signed-out session with its own form token and returns the cookie value for it.
QByteArray DemoPanel::newSession()
{
    const QByteArray id = randomToken().toLatin1();
    m_sessions.insert(id, Session{randomToken(), false, 0});
    m_sessionOrder.append(id);
    // With 256 sessions stored, the next one pushes out the oldest by creation, signed in or not;
    // later use doesn't renew a session's place. The new id is at the end of the list, so it
    // survives and handle() can look it up at once.
    while (m_sessionOrder.size() > kMaxSessions)
        m_sessions.remove(m_sessionOrder.takeFirst());
    return id;
}

PanelServer::Reply DemoPanel::handle(const PanelServer::Request &request)
{
    struct Entry {
        const char *action;
        const QString &endpoint;
        bool signedIn;
        Action run;
    };
    // One row per action: name, endpoint, whether a signed-in user is required, and the member to
    // run. Name and endpoint must both match, so "login" sent to the console endpoint is unknown.
    // A new action needs a row here, and each name and endpoint pair should appear once, since the
    // search keeps the last match.
    static const Entry table[] = {
        {"session", kNative, false, &DemoPanel::session},
        {"lookup", kNative, false, &DemoPanel::lookup},
        {"login", kNative, false, &DemoPanel::login},
        {"logout", kNative, false, &DemoPanel::logout},
        {"operator_usage", kNative, true, &DemoPanel::usage},
        {"voip_register", kNative, true, &DemoPanel::pushRegister},
        {"voip_unregister", kNative, true, &DemoPanel::pushUnregister},
        {"voip_ready", kNative, true, &DemoPanel::pushReady},
        {"voip_pending", kNative, true, &DemoPanel::pushPending},
        {"voip_state", kNative, true, &DemoPanel::pushState},
        {"credentials", kConsole, true, &DemoPanel::credentials},
        {"keepalive", kConsole, true, &DemoPanel::extensionAction},
        {"release_binding", kConsole, true, &DemoPanel::extensionAction},
        {"outbound_credentials", kConsole, true, &DemoPanel::outboundCredentials},
        {"customer_lookup", kConsole, true, &DemoPanel::customerLookup},
        {"call_event", kConsole, true, &DemoPanel::callEvent},
        {"sms_metadata", kOperator, true, &DemoPanel::smsMetadata},
        {"sms_send", kOperator, true, &DemoPanel::smsSend},
    };
    const Entry *entry = nullptr;
    for (const Entry &e : table)
        if (request.action == QLatin1String(e.action) && request.endpoint == e.endpoint)
            entry = &e;
    // Refused before the cookie is looked at, so unknown actions don't use up a place in the
    // session table.
    if (!entry)
        return PanelServer::refusal(QStringLiteral("Bilinmeyen işlem."), 404);

    // A session nobody knows (none yet, or from before a restart) starts
    // fresh; its form token cannot match, which the client mends with
    // "session" and a second try.
    QByteArray id = request.cookie(kCookie);
    QList<QByteArray> cookies;
    if (!m_sessions.contains(id)) {
        id = newSession();
        cookies << kCookie + '=' + id + QByteArrayLiteral("; Path=/; Secure; HttpOnly");
    }
    // This reference points into the hash and is handed to the handler, so nothing called from
    // here on may add or remove sessions; that could leave it dangling.
    Session &session = m_sessions[id];
    // "session" is exempt because it is how the client gets the token in the first place. A
    // request without the field yields an empty string, which never equals a token since
    // newSession() always generates one.
    if (request.action != QLatin1String("session") && request.field(QStringLiteral("_csrf")) != session.csrf) {
        PanelServer::Reply expired = PanelServer::refusal(QStringLiteral("Oturumun süresi doldu, tekrar deneyin."), 419);
        // The refusal must carry the new cookie too, or the client's second try would land in yet
        // another fresh session.
        expired.setCookies = cookies;
        return expired;
    }
    // The sign-in check comes after the token check, so a stale token gives 419 even when 401
    // would also apply. The handler gets references, and its changes to the session are stored
    // without a write back.
    PanelServer::Reply reply = entry->signedIn && session.user == 0
                                   ? PanelServer::refusal(QStringLiteral("Oturum açmanız gerekiyor."), 401)
                                   : [&] {
                                         Context context{request, session};
                                         return (this->*entry->run)(context);
                                     }();
    // Cookies a handler sets itself are kept, after the session cookie.
    reply.setCookies = cookies + reply.setCookies;
    return reply;
}

// Tells the client where it stands: full account fields when signed in, otherwise just the form
// token that every other action has to send back.
PanelServer::Reply DemoPanel::session(Context &c)
{
    if (c.session.user != 0)
        return ok(signedInFields(c.session));
    return ok({{QStringLiteral("authenticated"), false}, {QStringLiteral("csrf"), c.session.csrf}});
}

PanelServer::Reply DemoPanel::lookup(Context &c)
{
    const QString phone = c.request.field(QStringLiteral("phone"));
    if (digits(phone).isEmpty())
        return missing(QStringLiteral("phone"));
    // A number that isn't the company's leaves companyFound as it was, so an earlier successful
    // lookup still counts.
    if (!sameNumber(phone, companyPhone()))
        return PanelServer::refusal(QStringLiteral("Bu numaraya kayıtlı santral bulunamadı."), 404);
    c.session.companyFound = true;
    QJsonArray users;
    // Copies id and name field by field, because the user records also hold passwords.
    for (const QJsonValue &u : m_data.value(QStringLiteral("users")).toArray())
        users.append(QJsonObject{{QStringLiteral("id"), u.toObject().value(QStringLiteral("id"))},
                                 {QStringLiteral("name"), u.toObject().value(QStringLiteral("name"))}});
    return ok({{QStringLiteral("company_name"),
                m_data.value(QStringLiteral("company")).toObject().value(QStringLiteral("name"))},
               {QStringLiteral("users"), users}});
}

// Requires an earlier "lookup" in the same session. On success it stores the user, replaces the
// form token and returns the same fields as "session", so the client must use the new token from
// this reply on.
PanelServer::Reply DemoPanel::login(Context &c)
{
    if (!c.session.companyFound)
        return PanelServer::refusal(QStringLiteral("Önce santral numarasını girin."), 400);
    // toInt() gives 0 for text that isn't a number, so the flag is what separates a bad field from
    // an id.
    bool numeric = false;
    const int id = c.request.field(QStringLiteral("user_id")).toInt(&numeric);
    if (!numeric)
        return missing(QStringLiteral("user_id"));
    // Tests for presence only: an empty password goes on to the comparison and is answered as a
    // wrong one, not as a missing field.
    if (!c.request.hasField(QStringLiteral("password")))
        return missing(QStringLiteral("password"));
    const QJsonObject record = user(id);
    // Unknown user and wrong password share one answer, so the reply doesn't tell which it was.
    if (record.isEmpty() || record.value(QStringLiteral("password")).toString() != c.request.field(QStringLiteral("password")))
        return PanelServer::refusal(QStringLiteral("Kullanıcı adı veya şifre hatalı."), 401);
    c.session.user = id;
    // A new form token once signed in, as after any privilege change.
    c.session.csrf = randomToken();
    emit note(QStringLiteral("Oturum açıldı: %1").arg(record.value(QStringLiteral("name")).toString()));
    return ok(signedInFields(c.session));
}

PanelServer::Reply DemoPanel::logout(Context &c)
{
    // The name is looked up through session.user, so the note has to go out before the user is
    // cleared. Logging out while signed out is accepted without a note.
    if (c.session.user != 0)
        emit note(QStringLiteral("Oturum kapatıldı: %1").arg(user(c.session.user).value(QStringLiteral("name")).toString()));
    c.session.user = 0;
    // The next sign-in has to start with "lookup" again. The session and its cookie stay in use,
    // with a new token returned below.
    c.session.companyFound = false;
    c.session.csrf = randomToken();
    return ok({{QStringLiteral("csrf"), c.session.csrf}});
}

// Reads the live data, so SMS units already spent through smsSend() are taken off.
PanelServer::Reply DemoPanel::usage(Context &)
{
    return ok({{QStringLiteral("usage"), m_data.value(QStringLiteral("usage"))}});
}

// Compares the whole host name, so a name that merely begins with "localhost" fails, as does the
// IPv6 loopback address. Port and path are free; a user name or password in the URL is refused.
bool DemoPanel::isLocalEndpoint(const QUrl &url)
{
    const QString host = url.host().toLower();
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
           && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")) && url.userInfo().isEmpty();
}

QUrl DemoPanel::pushEndpoint(const QString &extensionID) const
{
    return m_pushTargets.value(extensionID).endpoint;
}

void DemoPanel::setCallState(const QString &callUUID, const QString &state)
{
    // A call already known just gets its new state and keeps its place, so each UUID appears once
    // in the order list. The 65th distinct call drops the oldest, for which pushState() then
    // answers "unknown".
    if (!m_callStates.contains(callUUID)) {
        m_callOrder << callUUID;
        while (m_callOrder.size() > 64)
            m_callStates.remove(m_callOrder.takeFirst());
    }
    m_callStates.insert(callUUID, state);
}

// Checks the fields first, then the right to the extension, then the decoded address; nothing is
// stored unless all of them pass.
PanelServer::Reply DemoPanel::pushRegister(Context &c)
{
    const QString id = c.request.field(QStringLiteral("extension_id"));
    const QString client = c.request.field(QStringLiteral("client_token"));
    const QString device = c.request.field(QStringLiteral("device_token"));
    if (id.isEmpty())
        return missing(QStringLiteral("extension_id"));
    if (client.isEmpty())
        return missing(QStringLiteral("client_token"));
    // Accepts lowercase hex in whole pairs. The check matters because fromHex() skips characters
    // that aren't hex instead of failing, and would decode a damaged token to something else.
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9a-f]{2})+$"));
    if (!hex.match(device).hasMatch())
        return missing(QStringLiteral("device_token"));
    if (!mayUse(c.session, id))
        return PanelServer::refusal(QStringLiteral("Bu dahili için yetkiniz yok."), 403);
    // The device token is the push endpoint's text; the demo never sends a
    // push off this machine.
    const QUrl endpoint(QString::fromUtf8(QByteArray::fromHex(device.toLatin1())), QUrl::StrictMode);
    if (!isLocalEndpoint(endpoint))
        return PanelServer::refusal(
            QStringLiteral("Yerel santral yalnızca bu bilgisayardaki bir adrese bildirim gönderir."), 422);
    // One target per extension: registering again, even with another client token, replaces the
    // earlier one.
    m_pushTargets.insert(id, {client, endpoint});
    emit note(QStringLiteral("Dahili %1 anlık bildirim için kaydoldu").arg(extensionNumber(id)));
    return ok();
}

// Removes every extension registered with this client token, since one client may hold several.
// Finding none is still a success, so the call can be repeated.
PanelServer::Reply DemoPanel::pushUnregister(Context &c)
{
    const QString client = c.request.field(QStringLiteral("client_token"));
    if (client.isEmpty())
        return missing(QStringLiteral("client_token"));
    for (auto it = m_pushTargets.begin(); it != m_pushTargets.end();) {
        if (it->clientToken == client) {
            emit note(QStringLiteral("Dahili %1 anlık bildirim kaydı silindi").arg(extensionNumber(it.key())));
            // erase() returns the following entry, so the iterator isn't advanced again; doing
            // both would skip one. The note above needs the key and therefore comes before.
            it = m_pushTargets.erase(it);
        } else {
            ++it;
        }
    }
    return ok();
}

PanelServer::Reply DemoPanel::pushReady(Context &c)
{
    emit note(QStringLiteral("Kavira çağrıya hazır: %1").arg(c.request.field(QStringLiteral("call_uuid"))));
    return ok();
}

PanelServer::Reply DemoPanel::pushPending(Context &)
{
    // A demo call rings at once or not at all: nothing waits here.
    return ok();
}

// Reports what setCallState() last stored for the call, or "unknown" for a UUID never set or
// already dropped.
PanelServer::Reply DemoPanel::pushState(Context &c)
{
    const QString call = c.request.field(QStringLiteral("call_uuid"));
    return ok({{QStringLiteral("status"), m_callStates.value(call, QStringLiteral("unknown"))}});
}

// Takes the SIP record for the extension's number from the callback and adds the panel's own
// fields. These are inserted afterwards, so they win over fields of the same name in the
// callback's record.
PanelServer::Reply DemoPanel::credentials(Context &c)
{
    const QString id = c.request.field(QStringLiteral("extension_id"));
    if (id.isEmpty())
        return missing(QStringLiteral("extension_id"));
    if (!mayUse(c.session, id))
        return PanelServer::refusal(QStringLiteral("Bu dahili için yetkiniz yok."), 403);
    const QJsonObject e = extension(id);
    QJsonObject reply = m_credentials(e.value(QStringLiteral("extension_number")).toString());
    reply.insert(QStringLiteral("ice_servers"), QJsonArray());
    reply.insert(QStringLiteral("extension_number"), e.value(QStringLiteral("extension_number")));
    reply.insert(QStringLiteral("extension_label"), e.value(QStringLiteral("label")));
    emit note(QStringLiteral("Dahili %1 başlatılıyor").arg(e.value(QStringLiteral("extension_number")).toString()));
    return ok(reply);
}

// Handles both "keepalive" and "release_binding". It checks the extension and the right to use it
// but changes no state, so the two get the same answer.
PanelServer::Reply DemoPanel::extensionAction(Context &c)
{
    const QString id = c.request.field(QStringLiteral("extension_id"));
    if (id.isEmpty())
        return missing(QStringLiteral("extension_id"));
    if (!mayUse(c.session, id))
        return PanelServer::refusal(QStringLiteral("Bu dahili için yetkiniz yok."), 403);
    return ok();
}

// Takes no extension_id: the SIP user comes from the data set, so it's the same for every
// signed-in user.
PanelServer::Reply DemoPanel::outboundCredentials(Context &)
{
    QJsonObject reply = m_credentials(outboundUser());
    reply.insert(QStringLiteral("ice_servers"), QJsonArray());
    return ok(reply);
}

// The first customer with the same number wins, compared as in sameNumber(). No match is a
// successful reply with "found" false, not a refusal.
PanelServer::Reply DemoPanel::customerLookup(Context &c)
{
    const QString phone = c.request.field(QStringLiteral("phone"));
    if (digits(phone).isEmpty())
        return missing(QStringLiteral("phone"));
    for (const QJsonValue &value : m_data.value(QStringLiteral("customers")).toArray()) {
        QJsonObject customer = value.toObject();
        if (!sameNumber(customer.value(QStringLiteral("phone")).toString(), phone))
            continue;
        // take() removes the trace from this copy of the record and returns it, so it goes out
        // once, in its own object, while the data set keeps it.
        const QString trace = customer.take(QStringLiteral("ivr_trace")).toString();
        return ok({{QStringLiteral("found"), true},
                   {QStringLiteral("customer"), customer},
                   {QStringLiteral("ivr_trace"), QJsonObject{{QStringLiteral("display_path"), trace}}}});
    }
    return ok({{QStringLiteral("found"), false}});
}

// Validates the event and reports it through note(). Nothing is stored, so the order of events for
// a call isn't checked, and the call states behind pushState() don't change.
PanelServer::Reply DemoPanel::callEvent(Context &c)
{
    static const QSet<QString> events{QStringLiteral("ringing"), QStringLiteral("answered"), QStringLiteral("ended"),
                                      QStringLiteral("missed"),  QStringLiteral("rejected"), QStringLiteral("failed")};
    static const QSet<QString> directions{QStringLiteral("incoming"), QStringLiteral("outgoing")};
    const QString event = c.request.field(QStringLiteral("event"));
    const QString direction = c.request.field(QStringLiteral("direction"));
    if (c.request.field(QStringLiteral("call_reference")).isEmpty())
        return missing(QStringLiteral("call_reference"));
    if (!events.contains(event))
        return missing(QStringLiteral("event"));
    if (!directions.contains(direction))
        return missing(QStringLiteral("direction"));
    // The other party is the caller on an incoming call and the called number on an outgoing one.
    // The field isn't required; without it the note shows an empty number.
    const QString other = direction == QLatin1String("incoming") ? c.request.field(QStringLiteral("caller_number"))
                                                                 : c.request.field(QStringLiteral("called_number"));
    // All three values go into one arg() call, so a "%1" inside the client's number is not taken
    // for a placeholder.
    emit note(QStringLiteral("Çağrı olayı: %1 (%2, %3)").arg(event, direction == QLatin1String("incoming") ? QStringLiteral("gelen") : QStringLiteral("giden"), other));
    return ok();
}

PanelServer::Reply DemoPanel::smsMetadata(Context &)
{
    const QJsonObject sms = m_data.value(QStringLiteral("sms")).toObject();
    return ok({{QStringLiteral("senders"), sms.value(QStringLiteral("senders"))},
               {QStringLiteral("default_sender"), sms.value(QStringLiteral("default_sender"))}});
}

// Simulates sending: all checks come first, then one unit is taken off the balance and a note is
// emitted. A refused message costs nothing.
PanelServer::Reply DemoPanel::smsSend(Context &c)
{
    // Stricter than sameNumber(): +90 and ten digits without spaces, so a number written with a
    // leading 0 is refused.
    static const QRegularExpression recipientForm(QStringLiteral("^\\+90[0-9]{10}$"));
    const QString recipient = c.request.field(QStringLiteral("recipient"));
    const QString sender = c.request.field(QStringLiteral("sender"));
    const QString text = c.request.field(QStringLiteral("message"));
    if (!recipientForm.match(recipient).hasMatch())
        return missing(QStringLiteral("recipient"));
    if (!m_data.value(QStringLiteral("sms")).toObject().value(QStringLiteral("senders")).toArray().contains(sender))
        return PanelServer::refusal(QStringLiteral("Gönderici başlığı tanımlı değil."), 422);
    if (text.trimmed().isEmpty())
        return missing(QStringLiteral("message"));
    QJsonObject usage = m_data.value(QStringLiteral("usage")).toObject();
    const int units = usage.value(QStringLiteral("sms_units")).toInt();
    // A missing balance reads as 0 and is refused too. With one unit left the message goes through
    // and leaves 0, and the next gets 402.
    if (units <= 0)
        return PanelServer::refusal(QStringLiteral("SMS bakiyeniz yetersiz."), 402);
    usage.insert(QStringLiteral("sms_units"), units - 1);
    // The usage object is a copy, so it has to be put back for the lower balance to count. It
    // lives in memory only; the data file isn't written.
    m_data.insert(QStringLiteral("usage"), usage);
    emit note(QStringLiteral("SMS gönderildi: %1 → %2 (%3 karakter)").arg(sender, recipient).arg(text.size()));
    return ok();
}

} // namespace kavira::lab
