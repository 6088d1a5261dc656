#pragma once

#include <QString>

namespace kavira::lab {

// The folder one running exchange owns: its pid file, control socket and the
// SIP server's files. A folder left by a run that died (its pid is gone) is
// cleaned; one whose owner still runs is refused.
class RunFolder {
public:
    explicit RunFolder(QString path) : m_path(std::move(path)) {}
    ~RunFolder();
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    // The default place: the user's runtime folder, else the cache folder.
    [[nodiscard]] static QString defaultPath();

    // Claims the folder for this process. False with the reason in error;
    // note tells about a stale folder that was cleaned.
    [[nodiscard]] bool claim(QString &error, QString &note);
    // The pid of the exchange that owns the folder now, 0 when none runs.
    [[nodiscard]] static qint64 owner(const QString &path);

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] QString file(const QString &name) const { return m_path + u'/' + name; }
    [[nodiscard]] QString controlSocket() const { return file(QStringLiteral("control")); }
    [[nodiscard]] QString kamailioFolder() const { return file(QStringLiteral("kamailio")); }

private:
    QString m_path;
    bool m_claimed = false;
};

} // namespace kavira::lab
