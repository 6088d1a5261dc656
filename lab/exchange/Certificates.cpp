/*
 * Produces a private CA and a loopback server certificate by running the openssl tool, and reuses
 * them while they stay readable and unexpired. Certificates::ensure() first puts the files on disk
 * through usable(); only when that fails does it write a short extension file, run three openssl
 * steps through openssl(), and ask usable() again. The folder member ties this together: the file
 * paths are built from it and the openssl runs use it as their working directory.
 */
#include "lab/exchange/Certificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>

namespace kavira::lab {

namespace {

// Blocks for up to 60 seconds. A timeout, a crash and a non-zero exit code all count as failure,
// and error then carries the tool's own output, since stderr is merged into stdout.
bool openssl(const QString &folder, const QStringList &arguments, QString &error)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (tool.isEmpty()) {
        error = QStringLiteral("openssl bulunamadı (Debian paketi openssl)");
        return false;
    }
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        error = QStringLiteral("sertifika üretilemedi: ") + QString::fromLocal8Bit(process.readAll()).trimmed();
        return false;
    }
    return true;
}

// All three files must open and parse, and both certificates need more than one day left. A set
// made for 825 days is therefore replaced by ensure() once its last day begins.
bool usable(const Certificates &c)
{
    QFile ca(c.caFile()), cert(c.certificateFile()), key(c.keyFile());
    if (!ca.open(QIODevice::ReadOnly) || !cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    const auto authority = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
    const QSslCertificate server(cert.readAll(), QSsl::Pem);
    const QSslKey privateKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
    return !authority.isEmpty() && !server.isNull() && !privateKey.isNull()
           && server.expiryDate() > QDateTime::currentDateTimeUtc().addDays(1)
           && authority.first().expiryDate() > QDateTime::currentDateTimeUtc().addDays(1);
}

} // namespace

bool Certificates::ensure(QString &error) const
{
    if (usable(*this))
        return true;
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("klasör oluşturulamadı: ") + folder;
        return false;
    }
    // The CA key signs whatever it is asked to: only its owner may read it.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile extensions(folder + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || extensions.write("basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0) {
        error = QStringLiteral("yazılamadı: ") + extensions.fileName();
        return false;
    }
    // Closing flushes the buffered text, so the signing step below reads a complete server.ext.
    extensions.close();
    // The signing step comes last because it needs the CA pair from the first step and the request
    // from the second. The && chain stops at the first failure, whose message stays in error.
    const bool made =
        openssl(folder, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "825", "-subj",
                         "/CN=Kavira Lab CA", "-keyout", "ca.key", "-out", "ca.pem", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                error)
        && openssl(folder, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                            "server.key", "-out", "server.csr"},
                   error)
        && openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                            "-CAcreateserial", "-days", "825", "-extfile", "server.ext", "-out", "server.pem"},
                   error);
    // The request and the extension file only feed the signing, so they go whether or not it
    // worked.
    QFile::remove(folder + QStringLiteral("/server.csr"));
    QFile::remove(folder + QStringLiteral("/server.ext"));
    if (!made)
        return false;
    if (!usable(*this)) {
        error = QStringLiteral("üretilen sertifikalar okunamadı: ") + folder;
        return false;
    }
    return true;
}

} // namespace kavira::lab
