#pragma once

#include <QObject>
#include <QString>

// The controller as the tray bridge sees it: three properties and the sign-out.
class FakePhone : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString phaseName MEMBER phaseName)
    Q_PROPERTY(bool inCall MEMBER inCall)
    Q_PROPERTY(QString extensionLabel MEMBER extensionLabel)

public:
    QString phaseName = QStringLiteral("ready");
    bool inCall = false;
    QString extensionLabel = QStringLiteral("101 · Ayşe");
    QList<bool> stops;

    Q_INVOKABLE void stopReceiving(bool logout) { stops << logout; }
};
