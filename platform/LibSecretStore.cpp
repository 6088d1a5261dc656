// libsecret pulls in GLib, whose headers use "signals" as a name: include it
// before anything of Qt defines that keyword.
#include <libsecret/secret.h>

#include "platform/LibSecretStore.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kavira {
namespace {

// How long the destructor waits for queued changes before it cancels them.
constexpr std::chrono::seconds kShutdownGrace{3};

// The schema name is stored with each item and matched on lookup, so changing it or the attribute
// names would leave existing items unfound.
const SecretSchema *schema()
{
    static const SecretSchema s = {
        "tr.com.santral.kavira",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// These deleters let unique_ptr release the GLib and libsecret objects on every return path.
struct ErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
struct ObjectUnref {
    void operator()(GCancellable *c) const { g_object_unref(c); }
};

// A change on its way: data to store, or nothing to remove the item.
using Change = std::optional<QByteArray>;

// Blocks until the keyring answers, so it runs on the worker thread without the mutex. A failure
// and a missing item both come back as nullopt.
std::optional<QByteArray> lookup(const QByteArray &service, const QByteArray &account, GCancellable *cancel)
{
    GError *rawError = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), cancel, &rawError, "service", service.constData(), "account", account.constData(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(rawError);
    if (error || !value)
        return std::nullopt;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    // The explicit length keeps zero bytes in the data, and the copy outlives the SecretValue that
    // owns the bytes.
    return QByteArray(bytes, static_cast<qsizetype>(length));
}

// Carries out one change, blocking like lookup(). An engaged but empty QByteArray is still stored;
// only nullopt clears the item.
void apply(const QByteArray &service, const QByteArray &account, const Change &change, GCancellable *cancel)
{
    GError *rawError = nullptr;
    if (change) {
        const QByteArray label = "Kavira " + account;
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(change->constData(), change->size(), "application/octet-stream"));
        // Storing under the same attributes replaces the item.
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), cancel,
                                          &rawError, "service", service.constData(), "account", account.constData(),
                                          nullptr);
    } else {
        secret_password_clear_sync(schema(), cancel, &rawError, "service", service.constData(), "account",
                                   account.constData(), nullptr);
    }
    // Failures are dropped: the caller's copy in memory stays authoritative.
    std::unique_ptr<GError, ErrorFree> error(rawError);
}

} // namespace

// All keyring calls happen on this one thread, reads included, so libsecret
// and its D-Bus connection are only ever used from one place.
struct LibSecretStore::Worker {
    explicit Worker(QString name) : service(std::move(name).toUtf8()), cancel(g_cancellable_new())
    {
        // Started in the constructor body, when the other members are already built, because run()
        // uses them at once.
        thread = std::thread([this] { run(); });
    }

    ~Worker()
    {
        // Shutdown lets the thread drain the queue for the grace period. The wait releases the
        // mutex, which the thread needs in order to take and finish changes.
        std::unique_lock lock(mutex);
        stopping = true;
        wake.notify_all();
        if (!settled.wait_for(lock, kShutdownGrace, [this] { return idle(); })) {
            qWarning("Kavira keyring did not answer in time; a change is lost");
            // The cancellable stays cancelled, so the running call is told to stop and the changes
            // still queued fail quickly. The loop then empties the queue and returns, which lets
            // join() finish.
            g_cancellable_cancel(cancel.get());
        }
        // run() must lock the mutex once more before it can return; joining with it held would
        // deadlock.
        lock.unlock();
        thread.join();
    }

    // Call with the mutex held. A change being applied has left pending, so inFlight has to be
    // checked too.
    [[nodiscard]] bool idle() const { return pending.empty() && !inFlight; }

    // The thread's loop: it holds the mutex while it touches shared state and drops it around each
    // keyring call, so write(), remove() and busy() do not wait for a slow keyring.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || readWanted || !pending.empty(); });
            // A read goes ahead of queued changes because its caller is blocked. It cannot miss a
            // change to its own account, since read() answers those from memory.
            if (readWanted) {
                const QByteArray account = *readWanted;
                lock.unlock();
                std::optional<QByteArray> found = lookup(service, account, cancel.get());
                lock.lock();
                readWanted.reset();
                readResult = std::move(found);
                readDone = true;
                settled.notify_all();
                continue;
            }
            // Stopping counts only once the queue is empty, so changes queued before shutdown are
            // still tried.
            if (pending.empty()) {
                if (stopping)
                    return;
                continue;
            }
            // The map is ordered by account, so changes to different accounts may be applied in
            // another order than they were made.
            auto next = pending.begin();
            inFlight.emplace(next->first, std::move(next->second));
            pending.erase(next);
            // A copy for use without the lock; inFlight keeps the original so that read() can
            // answer from it meanwhile.
            const auto [account, change] = *inFlight;
            lock.unlock();
            apply(service, account, change, cancel.get());
            lock.lock();
            inFlight.reset();
            // Counts attempts: a change the keyring refused is included.
            ++changes;
            settled.notify_all();
        }
    }

    const QByteArray service;
    const std::unique_ptr<GCancellable, ObjectUnref> cancel;

    mutable std::mutex mutex;
    std::condition_variable wake;    // work for the thread
    std::condition_variable settled; // a change landed or a read finished
    // Keyed by account, so a newer change overwrites one still waiting.
    std::map<QByteArray, Change> pending;
    std::optional<std::pair<QByteArray, Change>> inFlight;
    std::optional<QByteArray> readWanted;
    std::optional<QByteArray> readResult;
    bool readDone = false;
    bool stopping = false;
    int changes = 0;
    std::thread thread;
};

LibSecretStore::LibSecretStore(QString service) : m_worker(std::make_unique<Worker>(std::move(service))) {}

LibSecretStore::~LibSecretStore() = default;

// Looks at the newest knowledge first: the queued change, then the one in flight, then the
// keyring. A removal in either of the first two reads as nullopt.
std::optional<QByteArray> LibSecretStore::read(const QString &account)
{
    const QByteArray name = account.toUtf8();
    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    // What is about to be stored is what the keyring will hold.
    if (const auto queued = w.pending.find(name); queued != w.pending.end())
        return queued->second;
    if (w.inFlight && w.inFlight->first == name)
        return w.inFlight->second;
    w.readWanted = name;
    w.readDone = false;
    w.wake.notify_all();
    w.settled.wait(lock, [&w] { return w.readDone; });
    // Taking the result out leaves no copy of the secret in the worker.
    return std::exchange(w.readResult, std::nullopt);
}

void LibSecretStore::write(const QString &account, const QByteArray &data)
{
    Worker &w = *m_worker;
    const std::lock_guard lock(w.mutex);
    // Two quick writes "a" and "b" to one account cost one keyring call, for "b", if the thread
    // had not yet picked up "a".
    w.pending.insert_or_assign(account.toUtf8(), Change(data));
    w.wake.notify_all();
}

void LibSecretStore::remove(const QString &account)
{
    Worker &w = *m_worker;
    const std::lock_guard lock(w.mutex);
    // An empty Change means removal, and it also replaces a write that is still queued.
    w.pending.insert_or_assign(account.toUtf8(), Change());
    w.wake.notify_all();
}

bool LibSecretStore::busy() const
{
    const std::lock_guard lock(m_worker->mutex);
    return !m_worker->idle();
}

bool LibSecretStore::waitUntilIdle(std::chrono::milliseconds timeout)
{
    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    // Returns at once when nothing is queued; otherwise it wakes after each finished change and
    // tests again.
    return w.settled.wait_for(lock, timeout, [&w] { return w.idle(); });
}

int LibSecretStore::keyringChanges() const
{
    const std::lock_guard lock(m_worker->mutex);
    return m_worker->changes;
}

} // namespace kavira
