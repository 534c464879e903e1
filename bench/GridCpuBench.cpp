// The window's CPU over one read of a whole result: the grid, its data source and the query bound
// as the main window binds them, Ctrl+End right after the first rows, and the CPU time the GUI
// thread and the connection's thread each took from Execute until the grid stands on the last
// row. One size a run; the figures a line each. Run it at several sizes (in turns) to see whether
// the cost per row stays flat.
//
//   kvbench_gridcpu FILE.db ROWS
//
// FILE.db holds a table t with at least ROWS rows; the statement reads `SELECT * FROM t LIMIT ROWS`.
// With ROWS of 0 the program makes FILE.db first: t(x INTEGER) of 100,000,000 rows, narrow
// rows (one integer each) so that the cache of the largest size fits in memory.
#include "Bench.h"
#include "platform/Application.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

namespace {

constexpr qint64 generatedRows = 100'000'000;

qint64 threadCpuNs()
{
    timespec at{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return qint64(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

qint64 monotonicNs()
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return qint64(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// Every thread of this process and the CPU time it has run, from /proc/self/task/*/schedstat.
std::map<QString, qint64> threadsCpuNs()
{
    std::map<QString, qint64> times;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            times[task] = stat.readAll().split(' ').value(0).toLongLong();
    }
    return times;
}

// The minor page faults this thread has taken, from /proc/thread-self/stat (the tenth field).
qint64 threadMinorFaults()
{
    QFile stat(QStringLiteral("/proc/thread-self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The second field, the thread's name in parentheses, may hold spaces: the count starts after it.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(7).toLongLong();
}

bool generate(const QString &path)
{
    sqlite3 *db = nullptr;
    const QString partial = path + QStringLiteral(".part");
    QFile::remove(partial);
    if (sqlite3_open(QFile::encodeName(partial).constData(), &db) != SQLITE_OK)
        return false;
    const QByteArray statement = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(x INTEGER);"
                                 " WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
                                 + QByteArray::number(generatedRows) + ") INSERT INTO t SELECT i FROM c;";
    const bool isMade = sqlite3_exec(db, statement.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return isMade && QFile::rename(partial, path);
}

}  // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    bench::useOwnSurroundings(temp);
    TApplication application(argc, argv);

    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: kvbench_gridcpu FILE.db ROWS\n");
        return 2;
    }
    const QString path = arguments[0];
    const qint64 rows = arguments[1].toLongLong();
    if (rows <= 0) {
        if (!generate(path)) {
            std::fprintf(stderr, "gridcpu: %s not made\n", qPrintable(path));
            return 1;
        }
        return 0;
    }

    bench::useSqliteAlias(temp, path);

    TForm form;
    form.setObjectName(QStringLiteral("Form1"));
    auto *database = new TDatabase(&form);
    database->setObjectName(QStringLiteral("Database1"));
    database->setAliasName(QStringLiteral("ZIV"));
    database->setDatabaseName(QStringLiteral("Baza"));
    database->setLoginPrompt(false);
    auto *query = new TQuery(&form);
    query->setObjectName(QStringLiteral("Query1"));
    query->setDatabaseName(QStringLiteral("Baza"));
    auto *source = new TDataSource(&form);
    source->setObjectName(QStringLiteral("DataSource1"));
    source->setDataSetName(QStringLiteral("Query1"));
    auto *grid = new TDBGrid(&form);
    grid->setObjectName(QStringLiteral("DBGrid1"));
    grid->setDataSourceName(QStringLiteral("DataSource1"));
    grid->setGeometry(8, 8, 601, 137);
    form.resize(617, 153);
    form.Loaded();
    database->Open();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "gridcpu: the window was never exposed\n");
        return 1;
    }
    query->SQL().add("SELECT * FROM t LIMIT " + std::to_string(rows));
    grid->setFocus();
    QTest::qWait(100);  // the blank grid's paints

    // From Execute: the reading ahead starts after the first rows' paint and is part of the read.
    const std::map<QString, qint64> threadsBefore = threadsCpuNs();
    const qint64 guiBefore = threadCpuNs();
    const qint64 faultsBefore = threadMinorFaults();
    const qint64 start = monotonicNs();
    query->Open();
    QCoreApplication::processEvents();  // the first rows painted
    QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
    const qint64 guiNs = threadCpuNs() - guiBefore;
    const qint64 guiFaults = threadMinorFaults() - faultsBefore;
    const qint64 wallNs = monotonicNs() - start;
    const std::map<QString, qint64> threadsAfter = threadsCpuNs();

    const QString gui = QString::number(gettid());
    qint64 readerNs = 0;
    qint64 othersNs = 0;
    for (const auto &[task, after] : threadsAfter) {
        if (task == gui)
            continue;
        const auto before = threadsBefore.find(task);
        const qint64 spent = after - (before == threadsBefore.end() ? 0 : before->second);
        othersNs += spent;
        readerNs = std::max(readerNs, spent);
    }
    othersNs -= readerNs;
    const qint64 shown = grid->model()->rowCount();
    if (!query->isAllFetched() || query->rows().rowCount() != rows || shown != rows
        || grid->currentIndex().row() != rows - 1) {
        std::fprintf(stderr, "gridcpu: %lld of %lld rows read, %lld shown\n",
                     static_cast<long long>(query->rows().rowCount()), static_cast<long long>(rows),
                     static_cast<long long>(shown));
        return 1;
    }
    std::printf("rows %lld  wall %.3f s  gui %.3f s (%.1f ns/row, %.2f page faults per 1000 rows)  reader %.3f s "
                "(%.1f ns/row)  other threads %.3f s\n",
                static_cast<long long>(rows), double(wallNs) / 1e9, double(guiNs) / 1e9, double(guiNs) / double(rows),
                1000.0 * double(guiFaults) / double(rows), double(readerNs) / 1e9, double(readerNs) / double(rows),
                double(othersNs) / 1e9);
    std::fflush(stdout);
    query->Close();
    return 0;
}
