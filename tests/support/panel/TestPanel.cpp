#include "tests/support/panel/TestPanel.h"

namespace kavira::test {

TestPanel::TestPanel(const QString &certsDir, QObject *parent)
    : QObject(parent)
    , m_server(std::make_unique<lab::PanelServer>(certsDir + QStringLiteral("/server.pem"),
                                                  certsDir + QStringLiteral("/server.key"),
                                                  [this](const Request &request) { return answer(request); }))
{
    if (!m_server->isListening())
        qWarning("TestPanel: %s", qPrintable(m_server->errorText()));
    connect(m_server.get(), &lab::PanelServer::requestReceived, this, &TestPanel::requestReceived);
}

TestPanel::~TestPanel() = default;

void TestPanel::enqueue(const QString &action, Reply reply)
{
    m_queues[action].enqueue(std::move(reply));
}

void TestPanel::setDefault(const QString &action, Reply reply)
{
    m_defaults.insert(action, std::move(reply));
}

TestPanel::Reply TestPanel::answer(const Request &request)
{
    auto queue = m_queues.find(request.action);
    if (queue != m_queues.end() && !queue->isEmpty())
        return queue->dequeue();
    return m_defaults.value(request.action, Reply{});
}

} // namespace kavira::test
