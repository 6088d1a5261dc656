#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kavira {

// Lengths as a reader counts them: one emoji or one accented letter is one
// character, however many code units it takes.
class TextLength : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    Q_INVOKABLE static int characters(const QString &text);
};

} // namespace kavira
