#include "ServerProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace serverprocess {

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose an unused port; bind() does not write the choice back, so
    // getsockname() has to ask for it.
    address.sin_port = 0;
    int port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool isRoot()
{
    return ::geteuid() == 0;
}

QString osUserName()
{
    const passwd *user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
}

bool giveTo(const QString &path, const char *owner)
{
    if (!isRoot())
        return true;
    const passwd *user = ::getpwnam(owner);
    return user && ::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) == 0;
}

QString makeServerDirectory(const char *prefix, const char *owner)
{
    // mkdtemp() writes the generated name over the six X characters, so the pattern must be a
    // writable array, and the path is taken from it only afterwards.
    QByteArray pattern = QByteArray("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return {};
    const QString path = QString::fromLocal8Bit(pattern);
    if (!giveTo(path, owner)) {
        ::rmdir(pattern.constData());
        return {};
    }
    ::chmod(pattern.constData(), 0755);
    return path;
}

bool makeOwnedDirectory(const QString &path, const char *owner)
{
    return QDir().mkpath(path) && giveTo(path, owner);
}

RunResult run(const QString &program, const QStringList &arguments, const QByteArray &input,
              const QString &workingDirectory, int timeoutMs)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    RunResult result;
    if (!process.waitForStarted(timeoutMs)) {
        result.errors = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // A tool that reads stdin to its end, such as psql with "-f -", would otherwise wait for more
    // input until the time-out.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        result.errors = QStringLiteral("%1 timed out\n").arg(program);
    }
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    // Appended, so that a time-out note set above stays in front of whatever the killed tool had
    // written.
    result.errors += QString::fromUtf8(process.readAllStandardError());
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

RunResult runAs(const char *user, const QString &program, const QStringList &arguments, const QByteArray &input,
                int timeoutMs)
{
    if (isRoot() && user)
        return run(QStringLiteral("runuser"),
                   QStringList{QStringLiteral("-u"), QLatin1String(user), QStringLiteral("--"), program} + arguments,
                   input, QStringLiteral("/"), timeoutMs);
    return run(program, arguments, input, QStringLiteral("/"), timeoutMs);
}

QString readLog(const QString &path, qsizetype lastBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no server log)");
    return QString::fromUtf8(file.readAll().right(lastBytes));
}

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    // A single-quoted shell string cannot contain a single quote: it is closed, an escaped quote
    // added, and it is reopened, so it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString sqlLiteral(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

void Watchdog::arm(const QString &cleanup)
{
    disarm();
    m_shell = std::make_unique<QProcess>();
    m_shell->setStandardOutputFile(QProcess::nullDevice());
    m_shell->setStandardErrorFile(QProcess::nullDevice());
    m_shell->setWorkingDirectory(QStringLiteral("/"));
    // The separator is ";" and not "&&" because read returns a failure at end of file, which is
    // the very event that must start the clean-up.
    m_shell->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("read _ignored; ") + cleanup});
    m_shell->waitForStarted(5000);
}

void Watchdog::disarm()
{
    if (!m_shell)
        return;
    // The shell is killed before its pipe closes: an end of file on stdin would make it run the
    // clean-up.
    m_shell->kill();
    m_shell->waitForFinished(5000);
    m_shell.reset();
}

QString postgresBinDir()
{
    const RunResult config = run(QStringLiteral("pg_config"), {QStringLiteral("--bindir")});
    const QString fromConfig = config.output.trimmed();
    if (config.ok && QFileInfo::exists(fromConfig + QStringLiteral("/initdb")))
        return fromConfig;
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QString &version : versions) {
        const QString dir = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        if (QFileInfo::exists(dir + QStringLiteral("/initdb")))
            return dir;
    }
    return {};
}

}  // namespace serverprocess
