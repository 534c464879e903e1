// Sorting the grid by a column's title: 1,000,000 rows read into the row cache, sorted by a text
// column (the Ukrainian collation), by an integer and by a real column; beside SQLite's own
// ORDER BY of the same rows, the file in the page cache. Prints the figures; fails on none.
//
//   kvbench_sort [BUILD-DIR/bench-data] [--runs N]
#include "Bench.h"
#include "engine/DriverTable.h"
#include "platform/Application.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/GridOrder.h"
#include "platform/Query.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr qint64 tableRows = 1'000'000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double sinceMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// SQLite's own run of the statement, every row stepped through (no value taken out of it).
double sqliteRunMs(const QString &path, const char *statement)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *select = nullptr;
    QElapsedTimer timer;
    timer.start();
    sqlite3_prepare_v2(db, statement, -1, &select, nullptr);
    qint64 rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW)
        ++rows;
    sqlite3_finalize(select);
    const double ms = sinceMs(timer);
    sqlite3_close(db);
    if (rows != tableRows)
        std::printf("sqlite: %lld rows, not %lld\n", rows, tableRows);
    return ms;
}

struct Side
{
    const char *label;
    std::function<double()> run;
    std::vector<double> ms;
};

// The sides take turns, run after run, so a change in the machine's load falls on all alike.
void measure(const char *title, std::vector<Side> sides, int runs)
{
    for (int run = 0; run < runs; ++run) {
        for (Side &side : sides)
            side.ms.push_back(side.run());
    }
    std::printf("%s\n", title);
    const double reference = median(sides.back().ms);
    for (const Side &side : sides) {
        const auto [low, high] = std::minmax_element(side.ms.begin(), side.ms.end());
        std::printf("  %-52s median %8.1f ms  (runs %.1f–%.1f)  %5.2f× SQLite's ORDER BY\n", side.label,
                    median(side.ms), *low, *high, median(side.ms) / reference);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    bench::useOwnSurroundings(temp);
    TApplication application(argc, argv);
    QLocale::setDefault(QLocale(QLocale::Ukrainian, QLocale::Ukraine));

    QString dataDir = QDir(QStringLiteral(KVELORNA_BINARY_DIR)).filePath(QStringLiteral("bench-data"));
    int runs = 5;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (qsizetype at = 0; at < arguments.size(); ++at) {
        if (arguments[at] == QStringLiteral("--runs") && at + 1 < arguments.size())
            runs = std::max(1, arguments[++at].toInt());
        else
            dataDir = arguments[at];
    }
    const QString path = QDir(dataDir).filePath(QStringLiteral("t1000000.db"));
    if (!QFileInfo::exists(path)) {
        QString error;
        if (!bench::generateSqliteTable(path, tableRows, &error)) {
            std::printf("sort: no table: %s\n", qPrintable(error));
            return 1;
        }
    }
    bench::warmFile(path);
    for (const QString &line : bench::machineDescription())
        std::printf("%s\n", qPrintable(line));
    std::printf("sorting %lld rows of %s (table t: name a text of 15-25 letters, qty an integer, price a real)\n\n",
                tableRows, qPrintable(path));

    bench::useSqliteAlias(temp, path);

    // The main window's grid over the rows, as a title click sorts them.
    QWidget form;
    auto *database = new TDatabase(&form);
    database->setAliasName(QStringLiteral("ZIV"));
    database->setDatabaseName(QStringLiteral("Baza"));
    database->setLoginPrompt(false);
    database->Open();
    auto *query = new TQuery(&form);
    query->setDatabaseName(QStringLiteral("Baza"));
    auto *source = new TDataSource(&form);
    source->setDataSet(query);
    auto *grid = new TDBGrid(&form);
    grid->setDataSource(source);
    grid->setGeometry(0, 0, 1000, 600);
    form.resize(1000, 600);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::printf("sort: the window was never exposed\n");
    query->SQL().add("SELECT name, qty, price, id FROM t");
    query->Open();
    if (!query->fetchAll() || !query->isAllFetched() || query->rows().rowCount() != tableRows) {
        std::printf("sort: the rows were not all read\n");
        return 1;
    }
    QCoreApplication::processEvents();
    const engine::RowCache &rows = query->rows();
    std::printf("row cache: %.1f MB\n\n", double(rows.memoryBytes()) / 1e6);

    const QCollator collator;  // the default locale's: Ukrainian
    const auto ours = [&](int column, engine::ColumnKind kind, gridorder::Direction direction, int threads) {
        return [&rows, &collator, column, kind, direction, threads] {
            gridorder::setThreadLimit(threads);
            QElapsedTimer timer;
            timer.start();
            const auto order = gridorder::sortedRows(rows, column, kind, direction, collator);
            const double ms = sinceMs(timer);
            gridorder::setThreadLimit(0);
            if (!order || order->size() != size_t(tableRows))
                std::printf("sort: no order\n");
            return ms;
        };
    };
    // A title clicked twice: going up, then going down, each until the grid has painted.
    const auto clicked = [&](int column) {
        return [grid, column] {
            QElapsedTimer timer;
            timer.start();
            grid->sortByTitle(column);
            grid->viewport()->repaint();
            const double ms = sinceMs(timer);
            grid->sortByTitle(column);
            grid->sortByTitle(column);  // back to the statement's order for the next run
            return ms;
        };
    };
    const auto sqlite = [&path](const char *statement) {
        return [&path, statement] { return sqliteRunMs(path, statement); };
    };

    const int threads = gridorder::threadsFor(tableRows);
    const QByteArray withThreads = QStringLiteral("ours, %1 threads").arg(threads).toUtf8();
    std::printf("SQLite without ORDER BY (the same rows, no sort): median of 3: %.1f ms\n\n",
                median({sqliteRunMs(path, "SELECT name, qty, price, id FROM t"),
                        sqliteRunMs(path, "SELECT name, qty, price, id FROM t"),
                        sqliteRunMs(path, "SELECT name, qty, price, id FROM t")}));

    using engine::ColumnKind;
    using gridorder::Direction;
    measure("text (name), going up; ours by the Ukrainian collation, SQLite by its bytes",
            {{withThreads.constData(), ours(0, ColumnKind::Text, Direction::Ascending, 0), {}},
             {"ours, 1 thread", ours(0, ColumnKind::Text, Direction::Ascending, 1), {}},
             {"ours, the title clicked, the grid painted", clicked(0), {}},
             {"SQLite: SELECT name, qty, price, id FROM t ORDER BY name",
              sqlite("SELECT name, qty, price, id FROM t ORDER BY name"),
              {}}},
            runs);
    measure("text (name), going down",
            {{withThreads.constData(), ours(0, ColumnKind::Text, Direction::Descending, 0), {}},
             {"SQLite: ... ORDER BY name DESC", sqlite("SELECT name, qty, price, id FROM t ORDER BY name DESC"), {}}},
            runs);
    measure("integer (qty), going up",
            {{withThreads.constData(), ours(1, ColumnKind::Number, Direction::Ascending, 0), {}},
             {"ours, 1 thread", ours(1, ColumnKind::Number, Direction::Ascending, 1), {}},
             {"ours, the title clicked, the grid painted", clicked(1), {}},
             {"SQLite: ... ORDER BY qty", sqlite("SELECT name, qty, price, id FROM t ORDER BY qty"), {}}},
            runs);
    measure("real (price), going up",
            {{withThreads.constData(), ours(2, ColumnKind::Number, Direction::Ascending, 0), {}},
             {"ours, 1 thread", ours(2, ColumnKind::Number, Direction::Ascending, 1), {}},
             {"SQLite: ... ORDER BY price", sqlite("SELECT name, qty, price, id FROM t ORDER BY price"), {}}},
            runs);
    query->Close();
    return 0;
}
