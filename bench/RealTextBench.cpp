// What the REAL column of the bench's table costs a row: SQLite's own text of it
// (sqlite3_column_text) beside the engine's (engine::writeSqliteReal, the library where it leaves a
// value to it), over the bare step with the value read as a double; and both writers over random
// bit patterns in memory (every exponent). The sides take turns, run after run; prints medians and
// ranges, fails on no figure.
//
//   kvbench_reals [DATABASE-FILE] [--runs N]     (default BUILD-DIR/bench-data/t10000000.db, 5 runs)
#include "engine/RealText.h"

#include <QCoreApplication>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

namespace {

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Steps `SELECT price FROM t` to its end, `take` called on each row; the thread's processor time
// in nanoseconds a row.
double perRow(sqlite3 *db, const std::function<size_t(sqlite3_stmt *)> &take, qint64 *rows)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT price FROM t", -1, &statement, nullptr);
    size_t sink = 0;
    qint64 count = 0;
    const qint64 start = threadCpuNs();
    while (sqlite3_step(statement) == SQLITE_ROW) {
        sink += take(statement);
        ++count;
    }
    const qint64 spent = threadCpuNs() - start;
    sqlite3_finalize(statement);
    *rows = count + qint64(sink == 0);
    return double(spent) / double(std::max<qint64>(count, 1));
}

size_t ourText(double value, sqlite3_stmt *statement)
{
    char text[engine::realTextCapacity];
    const size_t length = engine::writeSqliteReal(value, text);
    if (length > 0 || statement == nullptr)
        return length;
    return size_t(sqlite3_column_bytes(statement, 0)) + (sqlite3_column_text(statement, 0) != nullptr);
}

void report(const char *label, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::printf("%-44s median %7.1f ns, runs %.1f–%.1f ns\n", label, times[times.size() / 2], times.front(),
                times.back());
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString path = QStringLiteral(KVELORNA_BINARY_DIR "/bench-data/t10000000.db");
    int runs = 5;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QStringLiteral("--runs") && i + 1 < arguments.size())
            runs = arguments[++i].toInt();
        else
            path = arguments[i];
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return 1;
    }
    qint64 rows = 0;
    perRow(
        db, [](sqlite3_stmt *) { return size_t(1); }, &rows);  // the file into the page cache

    std::vector<double> bare, library, ours;
    for (int run = 0; run < runs; ++run) {
        bare.push_back(perRow(
            db, [](sqlite3_stmt *s) { return size_t(sqlite3_column_double(s, 0) > 0); }, &rows));
        library.push_back(perRow(
            db,
            [](sqlite3_stmt *s) { return size_t(sqlite3_column_bytes(s, 0)) + (sqlite3_column_text(s, 0) != nullptr); },
            &rows));
        ours.push_back(perRow(
            db, [](sqlite3_stmt *s) { return ourText(sqlite3_column_double(s, 0), s); }, &rows));
    }
    sqlite3_close(db);
    std::printf("%s: %lld rows, %d runs, processor time a row\n", qPrintable(path), static_cast<long long>(rows), runs);
    report("step, the REAL read as a double", bare);
    report("step, SQLite's text of the REAL", library);
    report("step, the engine's text of the REAL", ours);
    std::vector<double> libraryCost, ourCost;
    for (int run = 0; run < runs; ++run) {
        libraryCost.push_back(library[size_t(run)] - bare[size_t(run)]);
        ourCost.push_back(ours[size_t(run)] - bare[size_t(run)]);
    }
    report("the REAL column alone, SQLite's text", libraryCost);
    report("the REAL column alone, the engine's text", ourCost);

    // Random bit patterns: the engine's writer alone (values it leaves to the library not timed),
    // beside SQLite binding and writing the same doubles.
    std::mt19937_64 random(1);
    std::vector<double> values(1'000'000);
    for (double &value : values)
        value = std::bit_cast<double>(random());
    sqlite3_open(":memory:", &db);
    sqlite3_stmt *select = nullptr;
    sqlite3_prepare_v2(db, "SELECT ?1", -1, &select, nullptr);
    std::vector<double> writer, bound, boundText;
    size_t sink = 0;
    for (int run = 0; run < runs; ++run) {
        qint64 start = threadCpuNs();
        for (const double value : values)
            sink += ourText(value, nullptr);
        writer.push_back(double(threadCpuNs() - start) / double(values.size()));
        for (const bool withText : {false, true}) {
            start = threadCpuNs();
            for (const double value : values) {
                sqlite3_bind_double(select, 1, value);
                sqlite3_step(select);
                sink += withText ? size_t(sqlite3_column_bytes(select, 0)) : size_t(sqlite3_column_type(select, 0));
                sqlite3_reset(select);
            }
            (withText ? boundText : bound).push_back(double(threadCpuNs() - start) / double(values.size()));
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    std::vector<double> sqliteText;
    for (int run = 0; run < runs; ++run)
        sqliteText.push_back(boundText[size_t(run)] - bound[size_t(run)]);
    report("random bit patterns, the engine's writer", writer);
    report("random bit patterns, SQLite's text", sqliteText);
    return sink == 42 ? 2 : 0;
}
