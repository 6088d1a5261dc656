#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

// A stand-in for the tray plug-in, loaded the same way: it answers to the
// same names and keeps the messages it got, readable as "messages".
class RecordingMenu : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Kavira.MacMenu/1" FILE "RecordingMenu.json")
    Q_PROPERTY(QStringList messages MEMBER m_messages)

public:
    Q_INVOKABLE void install(const QVariantMap &) { m_messages << QStringLiteral("install"); }
    Q_INVOKABLE void presentIncomingCall() { m_messages << QStringLiteral("presentIncomingCall"); }
    Q_INVOKABLE void endIncomingCallAttention() { m_messages << QStringLiteral("endIncomingCallAttention"); }

private:
    QStringList m_messages;
};
