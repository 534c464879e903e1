// The completion's catalog, read on real servers as the program reads it: in idle time through
// the connection's link, never while a command runs (what the servers run is read from outside
// meanwhile), and never ending or changing the user's open transaction; where the read-only run
// cannot keep that transaction (MariaDB's read-write one), the read waits for the next command.

#include "platform/CatalogReader.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/Query.h"
#include "support/Servers.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using querytext::completion::Catalog;

namespace {

// How long a read may take before it counts as never coming: minutes on a machine however busy;
// a read that comes ends the wait at once.
constexpr int readDeadlineMs = 120000;

struct Window
{
    std::unique_ptr<QWidget> form;
    TDatabase *database = nullptr;
    TQuery *query = nullptr;
};

Window makeWindow(const QString &alias)
{
    Window window;
    window.form = std::make_unique<QWidget>();
    window.database = new TDatabase(window.form.get());
    window.database->setAliasName(alias);
    window.database->setDatabaseName(QStringLiteral("Baza"));
    window.database->setLoginPrompt(false);
    window.database->setParams({QStringLiteral("PASSWORD=") + testPassword()});
    window.database->Open();
    window.query = new TQuery(window.form.get());
    window.query->setDatabaseName(QStringLiteral("Baza"));
    return window;
}

// Runs a statement as the Execute command does; a statement without rows is no failure here.
void run(TQuery &query, const QString &text)
{
    query.Close();
    query.SQL().clear();
    query.SQL().add(text.toStdString());
    try {
        query.Open();
    } catch (const ENoResultSet &) {
    }
}

// Once the reader's first read has come: the user's transaction begun in the window, a row
// inserted into cities in it, and the reader asked to read again.
void refreshInUsersTransaction(Window &window, CatalogReader &reader, QSignalSpy &changed)
{
    QVERIFY(changed.wait(readDeadlineMs));
    changed.clear();
    run(*window.query, QStringLiteral("BEGIN"));
    run(*window.query, QStringLiteral("INSERT INTO cities (population) VALUES (7)"));
    reader.refresh();
}

QStringList columnsOf(const Catalog &catalog, const char *schema, const char *table)
{
    const Catalog::Table *found = catalog.find(schema, table);
    QStringList columns;
    if (!found)
        return {QStringLiteral("<no table>")};
    for (std::uint32_t i = 0; i < found->columnCount; ++i)
        columns.append(QString::fromStdString(std::string(catalog.column(*found, i))));
    return columns;
}

}  // namespace

class CatalogReaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void readsTablesAndColumns_data();
    void readsTablesAndColumns();
    void neverReadsWhileACommandRuns_data();
    void neverReadsWhileACommandRuns();
    void keepsTheUsersTransaction();
    void waitsForTheEndOfAReadWriteTransaction();
    void schemaChangingStatements();

private:
    // What the program's sessions run now, as the server tells from outside.
    QString serverActivity(const QString &server) const;

    QTemporaryDir m_dir;
    QString m_otherPath;  // the SQLite database attached as "other"
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
};

void CatalogReaderTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(
        m_postgres.exec(QStringLiteral("CREATE TABLE cities (name text, population integer);"
                                       "ALTER TABLE cities DROP COLUMN name;"
                                       "ALTER TABLE cities ADD COLUMN \"Назва\" text;"
                                       "CREATE SCHEMA other; CREATE TABLE other.regions (id integer);"
                                       "CREATE VIEW big AS SELECT population FROM cities;"
                                       "GRANT ALL ON SCHEMA other TO root;"
                                       "ALTER TABLE cities OWNER TO root; ALTER TABLE other.regions OWNER TO root;"),
                        &error),
        qPrintable(error));
    QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    QVERIFY2(m_mariaDb.exec(QStringLiteral("CREATE TABLE cities (population INT, `Назва` TEXT) ENGINE=InnoDB;"
                                           "CREATE DATABASE other; CREATE TABLE other.regions (id INT);"
                                           "CREATE VIEW big AS SELECT population FROM cities;"),
                            &error),
             qPrintable(error));
    const QString path = m_dir.filePath(QStringLiteral("c.db"));
    const QString other = m_dir.filePath(QStringLiteral("other.db"));
    QVERIFY(makeEmptyDatabase(path));
    QVERIFY(makeEmptyDatabase(other));
    {
        // Made through the program's own driver: no sqlite3 program needed.
        useAlias(m_dir, QStringLiteral("[LOCAL]\nDRIVER=SQLITE\nDATABASE NAME=%1\n"
                                       "[OTHER]\nDRIVER=SQLITE\nDATABASE NAME=%2\n")
                            .arg(path, other));
        Window made = makeWindow(QStringLiteral("OTHER"));
        run(*made.query, QStringLiteral("CREATE TABLE regions (id INTEGER)"));
        made = {};
        FreeSession();
        Window local = makeWindow(QStringLiteral("LOCAL"));
        run(*local.query, QStringLiteral("CREATE TABLE cities (population INTEGER, \"Назва\" TEXT)"));
        run(*local.query, QStringLiteral("CREATE VIEW big AS SELECT population FROM cities"));
        local = {};
        FreeSession();
    }
    QVERIFY(useAlias(m_dir, threeDatabaseAliases(m_postgres, m_mariaDb, QStringLiteral("SQLite"), path)));
    m_otherPath = other;
}

void CatalogReaderTest::cleanupTestCase()
{
    FreeSession();
}

QString CatalogReaderTest::serverActivity(const QString &server) const
{
    QString output;
    if (server == QLatin1String("PostgreSQL")) {
        m_postgres.exec(QStringLiteral("SELECT state || ': ' || query FROM pg_stat_activity"
                                       " WHERE usename = 'root' AND pid <> pg_backend_pid()"),
                        &output);
    } else {
        m_mariaDb.exec(QStringLiteral("SELECT concat_ws(': ', command, info) FROM information_schema.processlist"
                                      " WHERE host LIKE '127.0.0.1:%'"),
                       &output);
    }
    return output;
}

void CatalogReaderTest::readsTablesAndColumns_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("otherSchema");
    QTest::newRow("PostgreSQL") << QStringLiteral("PostgreSQL") << QStringLiteral("other");
    QTest::newRow("MariaDB") << QStringLiteral("MariaDB") << QStringLiteral("other");
    QTest::newRow("SQLite") << QStringLiteral("SQLite") << QStringLiteral("other");
}

void CatalogReaderTest::readsTablesAndColumns()
{
    // Columns in their order (PostgreSQL's dropped one left out), views with theirs, Cyrillic
    // names, a table of another schema or database found by its schema only.
    QFETCH(QString, server);
    QFETCH(QString, otherSchema);
    Window window = makeWindow(server);
    if (server == QLatin1String("SQLite"))
        run(*window.query, QStringLiteral("ATTACH DATABASE '%1' AS other").arg(m_otherPath));
    CatalogReader reader(QStringLiteral("Baza"), window.query);
    QSignalSpy changed(&reader, &CatalogReader::catalogChanged);
    QVERIFY(changed.wait(readDeadlineMs));
    const std::shared_ptr<const Catalog> catalog = reader.catalog();
    QVERIFY(catalog);
    QCOMPARE(columnsOf(*catalog, "", "cities"), (QStringList{QStringLiteral("population"), QStringLiteral("Назва")}));
    QCOMPARE(columnsOf(*catalog, "", "BIG"), QStringList{QStringLiteral("population")});
    QVERIFY(catalog->find("", "cities")->isPrimary);
    const Catalog::Table *regions = catalog->find("", "regions");
    QVERIFY(regions);
    QCOMPARE(QString::fromStdString(regions->schema), otherSchema);
    QVERIFY(!regions->isPrimary);
    QCOMPARE(columnsOf(*catalog, "other", "regions"), QStringList{QStringLiteral("id")});
    // Nothing of the system's own.
    QVERIFY(!catalog->find("", "pg_class"));
    QVERIFY(!catalog->find("", "COLUMNS"));
    QVERIFY(!catalog->find("", "sqlite_schema"));
    window = {};
    FreeSession();
}

void CatalogReaderTest::neverReadsWhileACommandRuns_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("sleep");
    QTest::addColumn<QString>("catalogMark");
    QTest::newRow("PostgreSQL") << QStringLiteral("PostgreSQL") << QStringLiteral("SELECT pg_sleep(1.5)")
                                << QStringLiteral("pg_attribute");
    QTest::newRow("MariaDB") << QStringLiteral("MariaDB") << QStringLiteral("SELECT SLEEP(1.5)")
                             << QStringLiteral("COLUMNS");
}

void CatalogReaderTest::neverReadsWhileACommandRuns()
{
    // The catalog is due while a statement runs (a server-side sleep): nothing of it reaches the
    // server until the command has ended, then it is read.
    QFETCH(QString, server);
    QFETCH(QString, sleep);
    QFETCH(QString, catalogMark);
    Window window = makeWindow(server);
    CatalogReader reader(QStringLiteral("Baza"), window.query);
    QSignalSpy changed(&reader, &CatalogReader::catalogChanged);
    QVERIFY(changed.wait(readDeadlineMs));
    changed.clear();

    QStringList seen;
    bool wasReading = false;
    QTimer::singleShot(100, &reader, [&] { reader.refresh(); });
    QTimer::singleShot(700, &reader, [&] {
        seen.append(serverActivity(server));
        wasReading = wasReading || reader.isReading();
    });
    QTimer::singleShot(1100, &reader, [&] {
        seen.append(serverActivity(server));
        wasReading = wasReading || reader.isReading();
    });
    run(*window.query, sleep);
    QCOMPARE(seen.size(), 2);
    for (const QString &activity : seen) {
        QVERIFY2(activity.contains(sleep, Qt::CaseInsensitive), qPrintable(activity));
        QVERIFY2(!activity.contains(catalogMark), qPrintable(activity));
    }
    QVERIFY(!wasReading);
    QCOMPARE(changed.count(), 0);
    QVERIFY(changed.wait(readDeadlineMs));  // read once the command is over
    QVERIFY(reader.catalog());
    window = {};
    FreeSession();
}

void CatalogReaderTest::keepsTheUsersTransaction()
{
    // PostgreSQL reads inside the user's transaction behind a savepoint: the transaction stays
    // open with its change unseen from outside, and the catalog's locks are not kept.
    Window window = makeWindow(QStringLiteral("PostgreSQL"));
    CatalogReader reader(QStringLiteral("Baza"), window.query);
    QSignalSpy changed(&reader, &CatalogReader::catalogChanged);
    refreshInUsersTransaction(window, reader, changed);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(changed.wait(readDeadlineMs));
    QVERIFY(reader.catalog());
    QCOMPARE(outsideExec(m_postgres, QStringLiteral("SELECT state FROM pg_stat_activity WHERE usename = 'root'")),
             QStringLiteral("idle in transaction"));
    QCOMPARE(outsideExec(m_postgres,
                         QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                                        " WHERE a.usename = 'root' AND l.relation IN"
                                        " ('pg_catalog.pg_attribute'::regclass, 'pg_catalog.pg_class'::regclass)")),
             QStringLiteral("0"));
    QCOMPARE(outsideExec(m_postgres, QStringLiteral("SELECT count(*) FROM cities")), QStringLiteral("0"));
    run(*window.query, QStringLiteral("COMMIT"));
    QCOMPARE(outsideExec(m_postgres, QStringLiteral("SELECT count(*) FROM cities")), QStringLiteral("1"));
    QVERIFY(m_postgres.exec(QStringLiteral("DELETE FROM cities")));
    window = {};
    FreeSession();
}

void CatalogReaderTest::waitsForTheEndOfAReadWriteTransaction()
{
    // MariaDB's read-only run cannot join the user's read-write transaction: the read is not
    // made (the transaction stays open, its change unseen from outside) until a command ends it.
    Window window = makeWindow(QStringLiteral("MariaDB"));
    CatalogReader reader(QStringLiteral("Baza"), window.query);
    QSignalSpy changed(&reader, &CatalogReader::catalogChanged);
    refreshInUsersTransaction(window, reader, changed);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!changed.wait(1500));
    QVERIFY(reader.catalog());  // the catalog read before stays
    QCOMPARE(outsideExec(m_mariaDb, QStringLiteral("SELECT count(*) FROM information_schema.INNODB_TRX")),
             QStringLiteral("1"));
    QCOMPARE(outsideExec(m_mariaDb, QStringLiteral("SELECT count(*) FROM cities")), QStringLiteral("0"));
    run(*window.query, QStringLiteral("ROLLBACK"));
    // The read may come while the ROLLBACK's own wait still turns the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), readDeadlineMs);
    QVERIFY(reader.catalog());
    window = {};
    FreeSession();
}

void CatalogReaderTest::schemaChangingStatements()
{
    const struct
    {
        const char *text;
        bool changes;
    } cases[] = {
        {"CREATE TABLE t (id int)", true},
        {"  -- a note\n/* more */ drop view v", true},
        {"ALTER TABLE t ADD c int", true},
        {"RENAME TABLE a TO b", true},
        {"ATTACH DATABASE 'x.db' AS x", true},
        {"USE other", true},
        {"SET search_path TO other, public", true},
        {"SET work_mem = '64MB'", false},
        {"SELECT 'CREATE TABLE'", false},
        {"INSERT INTO t VALUES (1)", false},
        {"-- CREATE\nSELECT 1", false},
    };
    for (const auto &testCase : cases)
        QVERIFY2(CatalogReader::changesSchema(QString::fromUtf8(testCase.text)) == testCase.changes, testCase.text);
}

QTEST_MAIN(CatalogReaderTest)
#include "tst_catalogreader.moc"
