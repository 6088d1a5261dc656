#pragma once

#include <QObject>
#include <QString>

// The controller as the tray bridge sees it: two properties and the sign-out.
class FakePhone : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString phase MEMBER phase)
    Q_PROPERTY(QString extensionLabel MEMBER extensionLabel)

public:
    QString phase = QStringLiteral("ready");
    QString extensionLabel = QStringLiteral("101 · Ayşe");
    QList<bool> stops;

    Q_INVOKABLE void stopReceiving(bool logout) { stops << logout; }
};
