#include "TestCertificates.h"

#include "ServerProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool openssl(const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(30000)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(arguments.first(), process.errorString(), QString::fromUtf8(process.readAll()));
        return false;
    }
    return true;
}

}  // namespace

TestCertificates::~TestCertificates()
{
    // Empty until make has its directory. A QDir of an empty path means the working directory,
    // which must not be removed.
    if (!m_dir.isEmpty())
        QDir(m_dir).removeRecursively();
}

bool TestCertificates::make(QString *error)
{
    QByteArray pattern("/tmp/kvelorna-tls-XXXXXX");
    if (!::mkdtemp(pattern.data())) {
        *error = QStringLiteral("cannot create a directory for the certificates under /tmp");
        return false;
    }
    ::chmod(pattern.constData(), 0755);
    m_dir = QString::fromLocal8Bit(pattern);

    const QStringList keyOptions{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const auto makeCa = [&](const char *name, const char *subject) {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + keyOptions
                           + QStringList{QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                         QLatin1String(subject), QStringLiteral("-keyout"),
                                         file(name) + QStringLiteral(".key"), QStringLiteral("-out"),
                                         file(name) + QStringLiteral(".crt")},
                       error);
    };
    // A certificate of the CA for the subject, with the names (subjectAltName) given.
    int serial = 1000;
    const auto makeSigned = [&](const char *name, const char *subject, const char *altNames) {
        const QString extensions = file(name) + QStringLiteral(".ext");
        QFile extensionFile(extensions);
        if (!extensionFile.open(QIODevice::WriteOnly)
            || extensionFile.write(QByteArray("subjectAltName=") + altNames + '\n') < 0) {
            *error = QStringLiteral("cannot write %1").arg(extensions);
            return false;
        }
        extensionFile.close();
        const QString request = file(name) + QStringLiteral(".csr");
        return openssl(QStringList{QStringLiteral("req")} + keyOptions
                           + QStringList{QStringLiteral("-subj"), QLatin1String(subject), QStringLiteral("-keyout"),
                                         file(name) + QStringLiteral(".key"), QStringLiteral("-out"), request},
                       error)
               && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                           QStringLiteral("-CA"), caCert(), QStringLiteral("-CAkey"), file("ca.key"),
                           QStringLiteral("-set_serial"), QString::number(++serial), QStringLiteral("-days"),
                           QStringLiteral("2"), QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                           file(name) + QStringLiteral(".crt")},
                          error);
    };
    if (!makeCa("ca", "/CN=Kvelorna test CA") || !makeCa("other-ca", "/CN=Kvelorna other CA")
        || !makeSigned("server", "/CN=127.0.0.1", "IP:127.0.0.1")
        || !makeSigned("client", "/CN=tlsclient", "DNS:tlsclient"))
        return false;
    // Certificates are public; keys stay with their owner.
    for (const char *name : {"ca.crt", "other-ca.crt", "server.crt", "client.crt"})
        ::chmod(QFile::encodeName(file(name)).constData(), 0644);
    for (const char *name : {"ca.key", "other-ca.key", "server.key", "client.key"})
        ::chmod(QFile::encodeName(file(name)).constData(), 0600);
    return true;
}

bool TestCertificates::giveServerKeyTo(const char *owner) const
{
    const QByteArray key = QFile::encodeName(serverKey());
    if (::chmod(key.constData(), 0600) != 0)
        return false;
    // Run by any other user than root, the servers run as that user, who owns the key already.
    if (!serverprocess::isRoot())
        return true;
    const passwd *user = ::getpwnam(owner);
    return user && ::chown(key.constData(), user->pw_uid, user->pw_gid) == 0;
}
