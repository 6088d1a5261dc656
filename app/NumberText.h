#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kavira {

// Phone numbers as Turkish readers group them: "0532 123 45 67",
// "0850 555 01 00", "+90 532 123 45 67", "444 12 34". Only for showing:
// what is sent and stored stays as it was. A text of another shape comes
// back unchanged.
class NumberText : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    Q_INVOKABLE static QString grouped(const QString &number);

    // What can be dialled of a text: its digits (any script's, as ASCII),
    // '*', '#' and a '+' at the start; spaces, dashes, brackets and letters
    // go.
    Q_INVOKABLE static QString dialable(const QString &text);
    // A number field's text after an edit: what a paste put in keeps only
    // what can be dialled; a single typed character stays as typed.
    Q_INVOKABLE static QString afterEdit(const QString &before, const QString &after);
};

} // namespace kavira
