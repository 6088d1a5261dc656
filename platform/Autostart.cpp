/*
 * Turns start at login on and off by writing or removing one desktop entry file in the autostart
 * folder. The file is the whole state: isEnabled reads it afresh on each call, so changes made by
 * other programs are seen. path gives the same file to the reading and the writing side, and entry
 * supplies the text that setEnabled stores.
 */
#include "platform/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

namespace kavira {

Q_LOGGING_CATEGORY(lcAutostart, "kavira.autostart")

namespace {

// One argument of Exec: quoted, with the characters the specification
// reserves inside quotes escaped, then escaped again as a string value.
QString quotedArgument(const QString &argument)
{
    QString inner;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            inner += u'\\';
        inner += c;
    }
    // A single percent sign would start a field code in Exec, so a literal one is doubled.
    inner.replace(u'%', QStringLiteral("%%"));
    QString value = QLatin1Char('"') + inner + QLatin1Char('"');
    // Must come last, to double the backslashes added above as well: a$b becomes "a\$b" and then
    // "a\\$b", while one backslash in the path ends up as four.
    value.replace(u'\\', QStringLiteral("\\\\"));
    return value;
}

} // namespace

Autostart::Autostart(QString folder, QString appID, QString program)
    : m_folder(std::move(folder)), m_appID(std::move(appID)), m_program(std::move(program))
{
}

Autostart Autostart::forThisProgram(const QString &appID)
{
    return Autostart(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart"),
                     appID, QCoreApplication::applicationFilePath());
}

QString Autostart::path() const
{
    return m_folder + QLatin1Char('/') + m_appID + QStringLiteral(".desktop");
}

QString Autostart::entry() const
{
    // The two-argument arg fills both places in one pass, so a "%2" inside the program path is not
    // taken for a placeholder.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kavira\n"
                          "Comment=Oturum açılınca gelen çağrılar için başlar\n"
                          "Exec=%1 --hidden\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedArgument(m_program), m_appID);
}

bool Autostart::isEnabled() const
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Keys count only inside the [Desktop Entry] group; the same line under another group header,
    // such as an action's, is ignored.
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'['))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false")))
            return false;
    }
    // A file that exists without either switch-off line counts as on.
    return true;
}

bool Autostart::setEnabled(bool enabled)
{
    if (!enabled) {
        // An entry that is already missing counts as success, so switching off twice is fine.
        if (!QFile::exists(path()) || QFile::remove(path()))
            return true;
        qCWarning(lcAutostart) << "the autostart entry could not be removed:" << path();
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        qCWarning(lcAutostart) << "the autostart folder could not be made:" << m_folder;
        return false;
    }
    // QSaveFile replaces the target only at commit, so a failed write leaves an earlier entry
    // intact. Success replaces the whole text, which also drops a Hidden=true set elsewhere.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly) || file.write(entry().toUtf8()) < 0 || !file.commit()) {
        qCWarning(lcAutostart) << "the autostart entry could not be written:" << path() << file.errorString();
        return false;
    }
    return true;
}

} // namespace kavira
