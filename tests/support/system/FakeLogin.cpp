/*
 * Plays logind's sleep locks over D-Bus: Inhibit hands the caller the write end of a pipe and
 * keeps the read end, so lockHeld() can tell from the pipe whether the caller still holds it.
 * Manager lives on m_thread, where its D-Bus calls run, while the test calls it directly from its
 * own thread; m_mutex covers the state both touch. A client finds the service only after start()
 * has succeeded.
 */
#include "FakeLogin.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString objectPath = QStringLiteral("/org/freedesktop/login1");

// One end of a lock's pipe, closed with it.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// The holder's end is closed once the pipe hangs up or reads end of file.
bool stillOpen(const Fd &ours)
{
    // With a timeout of 0 poll returns at once; no event means that a write end is open and
    // nothing was written to it.
    pollfd entry{ours.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return true;
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL))
        return false;
    char byte = 0;
    // Only end of file reads as 0; a byte written by the holder, or a failed read, still counts as
    // open.
    return ::read(ours.get(), &byte, 1) != 0;
}

} // namespace

class FakeLogin::Manager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    void refuse(bool refuse)
    {
        QMutexLocker lock(&m_mutex);
        m_refuse = refuse;
    }
    [[nodiscard]] bool lockHeld() const
    {
        QMutexLocker lock(&m_mutex);
        return std::any_of(m_ours.begin(), m_ours.end(), stillOpen);
    }
    [[nodiscard]] QList<Inhibition> inhibitions() const
    {
        QMutexLocker lock(&m_mutex);
        return m_inhibitions;
    }

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                                 const QString &mode)
    {
        QMutexLocker lock(&m_mutex);
        // The request is noted before it can be refused, so inhibitCalls() counts refused ones
        // too.
        m_inhibitions << Inhibition{what, who, why, mode};
        int ends[2];
        // O_NONBLOCK keeps the read in stillOpen() from waiting under the mutex; O_CLOEXEC keeps a
        // started child process from inheriting an end and holding the lock open.
        if (m_refuse || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            // The error is the whole answer: after sendErrorReply() Qt does not send the returned
            // value.
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("refused"));
            return {};
        }
        m_ours.emplace_back(ends[0]);
        // The descriptor passed on is a copy: the reply's copy is the only
        // one left once it is sent.
        const Fd theirs(ends[1]);
        return QDBusUnixFileDescriptor(theirs.get());
    }

private:
    mutable QMutex m_mutex;
    bool m_refuse = false;
    QList<Inhibition> m_inhibitions;
    std::vector<Fd> m_ours;
};

FakeLogin::FakeLogin(QDBusConnection bus) : m_bus(std::move(bus)), m_manager(std::make_unique<Manager>())
{
    m_manager->moveToThread(&m_thread);
    m_thread.start();
}

FakeLogin::~FakeLogin()
{
    stop();
    // The thread must have ended before the manager is freed, since a call could otherwise still
    // be running in it.
    m_thread.quit();
    m_thread.wait();
    m_manager.reset();
}

bool FakeLogin::start()
{
    // Object before name: a client that waits for the service finds Inhibit ready at once.
    if (!m_bus.registerObject(objectPath, m_manager.get(), QDBusConnection::ExportScriptableSlots))
        return false;
    m_started = m_bus.registerService(service);
    return m_started;
}

void FakeLogin::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_bus.unregisterService(service);
    m_bus.unregisterObject(objectPath);
}

void FakeLogin::refuseInhibit(bool refuse) { m_manager->refuse(refuse); }

void FakeLogin::prepareForSleep(bool start)
{
    QDBusMessage message =
        QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"));
    message << start;
    m_bus.send(message);
}

bool FakeLogin::lockHeld() const { return m_manager->lockHeld(); }

int FakeLogin::inhibitCalls() const { return int(m_manager->inhibitions().size()); }

QList<FakeLogin::Inhibition> FakeLogin::inhibitions() const { return m_manager->inhibitions(); }

#include "FakeLogin.moc"
