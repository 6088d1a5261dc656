#pragma once

#include "controller/Phone.h"
#include "tests/support/panel/PanelFixture.h"

#include <QStringList>
#include <QTemporaryDir>

namespace kavira::test {

inline QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const PhoneError &error) {
        co_return error.message();
    }
    co_return std::nullopt;
}

// The failure text of an operation run to its end, or nothing on success.
inline std::optional<QString> failure(QCoro::Task<> work)
{
    return QCoro::waitFor(failureOf(std::move(work)));
}

// A controller over a test panel; the panel's replies to start-up must be
// scripted before start() builds the controller. Records every phase set.
struct PhoneFixture : PanelFixture {
    // Optional layers for the controller; none means the desktop's own.
    Permissions *permissions = nullptr;
    Activity *activity = nullptr;
    CallProvider *callProvider = nullptr;
    PhoneDependencies::AgentFactory makeAgent;
    bool foreground = true;
    MacIntegration *mac = nullptr;                // none: the process's bridge
    std::chrono::milliseconds ringTimeout{65000};
    PushRegistry *pushRegistry = nullptr;
    std::chrono::milliseconds wakePollInterval{2000};
    SystemEvents *systemEvents = nullptr;
    std::chrono::milliseconds connectionCheck{3000};
    std::chrono::milliseconds dialSetup{15000};
    QTemporaryDir historyDir;

    std::unique_ptr<API> api;
    std::unique_ptr<Phone> phone;
    QStringList phases;

    Phone &start() { return start(config()); }
    Phone &start(const NetworkConfig &network)
    {
        api = makeAPI(network);
        PhoneDependencies dependencies{*api, settings, permissions, activity, callProvider, makeAgent,
                                       [this] { return foreground; }};
        dependencies.mac = mac;
        dependencies.ringTimeout = ringTimeout;
        dependencies.pushRegistry = pushRegistry;
        dependencies.wakePollInterval = wakePollInterval;
        dependencies.systemEvents = systemEvents;
        dependencies.connectionCheck = connectionCheck;
        dependencies.dialSetup = dialSetup;
        dependencies.historyFolder = historyDir.path();
        phone = std::make_unique<Phone>(std::move(dependencies));
        QObject::connect(phone.get(), &Phone::phaseChanged, phone.get(), [this] { phases.append(phone->phaseName()); });
        return *phone;
    }
};

} // namespace kavira::test
