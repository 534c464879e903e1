// The editor's completion over a catalog of 10,000 tables of 20 columns on each database: the
// catalog read in idle time through the connection's link, the memory it keeps, the list shown
// after Ctrl+Space, a key typed while it is open; beside them what the server takes to answer
// the same statement from its own client (psql, mariadb). Prints the figures; fails on none.
#include "Bench.h"
#include "engine/Alias.h"
#include "engine/Driver.h"
#include "platform/Application.h"
#include "platform/CatalogReader.h"
#include "platform/Completion.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Memo.h"
#include "platform/Query.h"
#include "support/Servers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QListView>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int tableCount = 10'000;
constexpr int columnCount = 20;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

void print(const QString &what, const std::vector<double> &ms)
{
    std::printf("%-64s median %8.2f ms   max %8.2f ms   (%zu runs)\n", qPrintable(what), median(ms), maximum(ms),
                ms.size());
    std::fflush(stdout);
}

double sinceMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QString columnList(const QString &type)
{
    QStringList columns;
    for (int c = 1; c <= columnCount; ++c)
        columns.append(QStringLiteral("column_%1 %2").arg(c).arg(type));
    return columns.join(QStringLiteral(", "));
}

bool fillSqlite(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    QString sql = QStringLiteral("BEGIN;");
    for (int t = 1; t <= tableCount; ++t)
        sql += QStringLiteral("CREATE TABLE table_%1 (%2);").arg(t).arg(columnList(QStringLiteral("INTEGER")));
    sql += QStringLiteral("COMMIT;");
    const bool ok = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool fillPostgres(const PostgresServer &server, QString *error)
{
    // A few hundred tables a transaction: each table takes a lock until the transaction ends.
    for (int first = 1; first <= tableCount; first += 500) {
        const QString sql = QStringLiteral("DO $$ BEGIN FOR i IN %1..%2 LOOP"
                                           " EXECUTE format('CREATE TABLE table_%s (%3)', i); EXECUTE format('ALTER "
                                           "TABLE table_%s OWNER TO root', i);"
                                           " END LOOP; END $$;")
                                .arg(first)
                                .arg(std::min(tableCount, first + 499))
                                .arg(columnList(QStringLiteral("integer")));
        if (!server.exec(sql, error))
            return false;
    }
    return true;
}

bool fillMariaDb(const MariaDbServer &server, QString *error)
{
    QString sql;
    for (int t = 1; t <= tableCount; ++t)
        sql +=
            QStringLiteral("CREATE TABLE table_%1 (%2) ENGINE=MyISAM;\n").arg(t).arg(columnList(QStringLiteral("INT")));
    return server.exec(sql, error);
}

// What the server's own client takes for the catalog statement, less what it takes for SELECT 1.
double clientMs(const std::function<void(const QString &)> &run, const QString &statement)
{
    std::vector<double> statementMs;
    std::vector<double> baseMs;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        run(QStringLiteral("SELECT 1"));
        baseMs.push_back(sinceMs(timer));
        timer.restart();
        run(statement);
        statementMs.push_back(sinceMs(timer));
    }
    return median(statementMs) - median(baseMs);
}

void waitFor(const std::function<bool()> &done)
{
    while (!done())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

void measure(const QString &name, const QString &alias, const std::function<double()> &serverMs)
{
    auto form = std::make_unique<QWidget>();
    auto *database = new TDatabase(form.get());
    database->setAliasName(alias);
    database->setDatabaseName(QStringLiteral("Baza"));
    database->setLoginPrompt(false);
    database->setParams({QStringLiteral("PASSWORD=") + testPassword()});
    database->Open();
    auto *query = new TQuery(form.get());
    query->setDatabaseName(QStringLiteral("Baza"));
    auto *editor = new TMemo(form.get());
    editor->resize(600, 150);
    form->resize(620, 400);
    form->show();

    // The read in idle time, as the program makes it: the reader's own timing on the link's
    // thread and the time until the GUI thread has the catalog.
    auto *reader = new CatalogReader(QStringLiteral("Baza"), query, form.get());
    QSignalSpy changed(reader, &CatalogReader::catalogChanged);
    std::vector<double> readMs;
    std::vector<double> untilTakenMs;
    for (int run = 0; run < 5; ++run) {
        changed.clear();
        QElapsedTimer timer;
        timer.start();
        reader->refresh();
        waitFor([&] { return changed.count() > 0; });
        untilTakenMs.push_back(sinceMs(timer));
        readMs.push_back(double(reader->lastReadMs()));
    }
    const auto catalog = reader->catalog();
    if (!catalog) {
        std::printf("%s: the catalog could not be read\n", qPrintable(name));
        return;
    }
    std::printf("%s: %zu tables, %zu columns\n", qPrintable(name), catalog->tables().size(), catalog->columnTotal());
    print(name + QStringLiteral(": catalog read on the link's thread"), readMs);
    print(name + QStringLiteral(": catalog read, refresh to catalog in hand"), untilTakenMs);
    std::printf("%-64s %8.2f ms\n", qPrintable(name + QStringLiteral(": the server's client, same statement")),
                serverMs());

    // The memory the catalog keeps: the heap in use with it and after it is let go.
    {
        DatabaseLink &link = database->link();
        std::shared_ptr<querytext::completion::Catalog> kept;
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        bool isDone = false;
        link.post([&] {
            kept = CatalogReader::read(link.connection(), CatalogReader::dialectOf(database->openedAlias()->driver));
            isDone = true;
        });
        waitFor([&] { return isDone; });
        const std::size_t after = mallinfo2().uordblks;
        std::printf("%-64s %8.2f MB (counted by the catalog: %.2f MB)\n",
                    qPrintable(name + QStringLiteral(": heap kept by the catalog")), double(after - before) / 1048576.0,
                    double(kept->memoryBytes()) / 1048576.0);
    }

    auto *completion = new Completion(*editor, reader, {});
    editor->setCompletion(completion);
    editor->setFocus();
    const auto ctrlSpace = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier, QStringLiteral(" "));
        QApplication::sendEvent(editor, &press);
        QApplication::processEvents();  // painted
    };
    struct Case
    {
        const char *what;
        QString text;
    };
    const Case cases[] = {
        {"every table after FROM", QStringLiteral("SELECT * FROM ")},
        {"tables after FROM table_99", QStringLiteral("SELECT * FROM table_99")},
        {"letters in order after FROM tb9999", QStringLiteral("SELECT * FROM tb9999")},
        {"columns and keywords of two tables", QStringLiteral("SELECT * FROM table_1234 a JOIN table_5678 b WHERE ")},
    };
    for (const Case &listCase : cases) {
        std::vector<double> showMs;
        for (int run = 0; run < 15; ++run) {
            editor->setPlainText(listCase.text);
            editor->moveCursor(QTextCursor::End);
            QElapsedTimer timer;
            timer.start();
            ctrlSpace();
            showMs.push_back(sinceMs(timer));
            completion->close();
        }
        print(name + QStringLiteral(": Ctrl+Space, list shown: ") + QLatin1String(listCase.what), showMs);
    }
    // Letters typed into the open list of every table: each narrows it.
    std::vector<double> keyMs;
    for (int run = 0; run < 15; ++run) {
        editor->setPlainText(QStringLiteral("SELECT * FROM "));
        editor->moveCursor(QTextCursor::End);
        ctrlSpace();
        for (const QString &letter : {QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("5")}) {
            QKeyEvent press(QEvent::KeyPress, letter.at(0).unicode() == '5' ? Qt::Key_5 : Qt::Key_A, Qt::NoModifier,
                            letter);
            QElapsedTimer timer;
            timer.start();
            QApplication::sendEvent(editor, &press);
            QApplication::processEvents();
            keyMs.push_back(sinceMs(timer));
        }
        completion->close();
    }
    print(name + QStringLiteral(": a letter typed while the list of every table is open"), keyMs);
    form.reset();
    FreeSession();
}

}  // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    bench::useOwnSurroundings(temp);
    TApplication application(argc, argv);

    QString error;
    const QString sqlitePath = temp.filePath(QStringLiteral("catalog.db"));
    QElapsedTimer filling;
    filling.start();
    if (!fillSqlite(sqlitePath)) {
        std::printf("SQLite: could not make the tables\n");
        return 1;
    }
    std::printf("SQLite: %d tables made in %.0f ms\n", tableCount, sinceMs(filling));
    PostgresServer postgres;
    MariaDbServer mariaDb;
    if (!postgres.start(&error) || !mariaDb.start(&error)) {
        std::printf("a server did not start: %s\n", qPrintable(error));
        return 1;
    }
    filling.restart();
    if (!fillPostgres(postgres, &error)) {
        std::printf("PostgreSQL: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("PostgreSQL: %d tables made in %.0f ms\n", tableCount, sinceMs(filling));
    filling.restart();
    if (!fillMariaDb(mariaDb, &error)) {
        std::printf("MariaDB: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("MariaDB: %d tables made in %.0f ms\n", tableCount, sinceMs(filling));
    qputenv("DBENGINE_CONFIG",
            writeAliasFile(temp, postgres.aliasSection(QStringLiteral("PostgreSQL"))
                                     + mariaDb.aliasSection(QStringLiteral("MariaDB"))
                                     + QStringLiteral("[SQLite]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(sqlitePath))
                .toUtf8());

    using querytext::completion::Dialect;
    measure(QStringLiteral("SQLite"), QStringLiteral("SQLite"), [&] {
        return clientMs(
            [&](const QString &sql) {
                QProcess client;
                client.start(QStringLiteral("sqlite3"), {sqlitePath, sql});
                client.waitForFinished(-1);
            },
            QString::fromUtf8(CatalogReader::catalogStatement(Dialect::Sqlite)));
    });
    measure(QStringLiteral("PostgreSQL"), QStringLiteral("PostgreSQL"), [&] {
        // psql's own timing of the statement, its rows not printed.
        QString output;
        postgres.exec(QStringLiteral("\\o /dev/null\n\\timing on\n%1;\n%1;\n%1;\n")
                          .arg(QString::fromUtf8(CatalogReader::catalogStatement(Dialect::Postgres))),
                      &output);
        std::vector<double> ms;
        static const QRegularExpression time(QStringLiteral("Time: ([0-9.]+) ms"));
        for (auto it = time.globalMatch(output); it.hasNext();)
            ms.push_back(it.next().captured(1).toDouble());
        return ms.empty() ? -1.0 : median(ms);
    });
    measure(QStringLiteral("MariaDB"), QStringLiteral("MariaDB"), [&] {
        return clientMs([&](const QString &sql) { mariaDb.exec(sql); },
                        QString::fromUtf8(CatalogReader::catalogStatement(Dialect::MariaDb)));
    });
    return 0;
}
