#pragma once

#include "panel/API.h"
#include "panel/PhoneError.h"
#include "platform/NetworkConfig.h"
#include "platform/Settings.h"
#include "tests/support/panel/MemorySecretStore.h"
#include "tests/support/panel/TestPanel.h"

#include <QCoroTask>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kavira::test {

// What a panel call ended in: the reply, or the error text and its kind.
struct Outcome {
    QJsonObject reply;
    std::optional<QString> error;
    bool transport = false;
};

inline QCoro::Task<Outcome> capture(QCoro::Task<QJsonObject> task)
{
    Outcome outcome;
    try {
        outcome.reply = co_await std::move(task);
    } catch (const TransportError &e) {
        outcome.error = e.message();
        outcome.transport = true;
    } catch (const PhoneError &e) {
        outcome.error = e.message();
    }
    co_return outcome;
}

// Runs the task to its end in a nested loop (QCoro::waitFor would hang on a
// thrown error).
inline Outcome finish(QCoro::Task<QJsonObject> task)
{
    return QCoro::waitFor(capture(std::move(task)));
}

// A test panel, user defaults in a temporary folder and an in-memory secret
// store; makeAPI() builds a client over them as often as a test likes.
struct PanelFixture {
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/defaults.ini")};
    MemorySecretStore secrets;
    TestPanel panel{QStringLiteral(KAVIRA_TEST_CERTS_DIR)};

    [[nodiscard]] NetworkConfig config() const
    {
        return NetworkConfig{panel.host(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
    }
    [[nodiscard]] std::unique_ptr<API> makeAPI() { return makeAPI(config()); }
    [[nodiscard]] std::unique_ptr<API> makeAPI(const NetworkConfig &network)
    {
        return std::make_unique<API>(settings, secrets, network);
    }
};

} // namespace kavira::test
