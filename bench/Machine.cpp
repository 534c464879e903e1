#include "Bench.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include <sqlite3.h>

#include <ctime>
#include <unistd.h>

namespace bench {

// Counts from an arbitrary start, so only differences mean anything; setting the wall clock does
// not disturb them.
qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10485760.
// Returns -1 when it cannot be read.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

static QString firstMatch(const QString &path, const QString &pattern)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QRegularExpressionMatch match =
        QRegularExpression(pattern, QRegularExpression::MultilineOption).match(QString::fromUtf8(file.readAll()));
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QStringList machineDescription()
{
    const QString cpu = firstMatch(QStringLiteral("/proc/cpuinfo"), QStringLiteral("^model name\\s*:(.*)$"));
    const qint64 memoryKiB =
        firstMatch(QStringLiteral("/proc/meminfo"), QStringLiteral("^MemTotal:\\s*(\\d+)")).toLongLong();
    return {
        QStringLiteral("CPU: %1").arg(cpu.isEmpty() ? QStringLiteral("unknown") : cpu),
        QStringLiteral("cores: %1 online").arg(QThread::idealThreadCount()),
        QStringLiteral("memory: %1 GiB").arg(double(memoryKiB) / (1024.0 * 1024.0), 0, 'f', 1),
        QStringLiteral("kernel: %1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion()),
        QStringLiteral("Qt: %1 (runtime), %2 (built against)")
            .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)),
        QStringLiteral("SQLite: %1").arg(QString::fromLatin1(sqlite3_libversion())),
        QStringLiteral("OS: %1").arg(QSysInfo::prettyProductName()),
    };
}

}  // namespace bench
