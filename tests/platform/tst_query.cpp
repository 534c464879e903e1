// The query component over the three drivers: opening, its refusals and their texts, statements
// without a result set, the read-only open, and the query text closing an open query.

#include "engine/Driver.h"
#include "engine/RowCache.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/Query.h"
#include "support/Failures.h"
#include "support/Servers.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Each name serves three times: as the label of a data row, as the alias given to openBackend, and
// as a section in the file written by initTestCase. A new backend needs its section there too.
const char *const backends[] = {"sqlite", "postgresql", "mariadb"};

}  // namespace

class QueryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs initTestCase and cleanupTestCase once, but init and cleanup around each data
    // row, so every backend's row starts with a form of its own.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void refusedOpens_data();
    void refusedOpens();
    void statementWithoutResultSet_data();
    void statementWithoutResultSet();
    void readOnlyOpen_data();
    void readOnlyOpen();
    void textRoundTrip_data();
    void textRoundTrip();

    void openAndClose();
    void changeOfTextCloses_data();
    void changeOfTextCloses();
    void connectionNotAvailable_data();
    void connectionNotAvailable();

private:
    // A form holding Database1 on the backend's alias and Query1 over it, with a fresh table t:
    // (1, 'one'), (2, 'two').
    void openBackend(const QString &backend);
    void exec(const QByteArray &sql);
    QString scalar(const QByteArray &sql);
    void setQueryText(const QStringList &lines);

    // Holds the SQLite file and the alias file for the whole run. Members are destroyed in reverse
    // order, so the form goes first, then the servers, and the directory last.
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariadb;
    std::unique_ptr<QWidget> m_form;
    // Both objects are children of m_form, which deletes them. These pointers are valid only
    // between openBackend and cleanup.
    TDatabase *m_database = nullptr;
    TQuery *m_query = nullptr;
};

void QueryTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_mariadb.start(&error), qPrintable(error));

    const QString sqlitePath = m_dir.filePath(QStringLiteral("query.db"));
    QFile file(sqlitePath);
    QVERIFY(file.open(QIODevice::WriteOnly));  // an empty file is an empty database
    file.close();

    const QString aliases = QStringLiteral("[sqlite]\nDRIVER=SQLITE\nDATABASE NAME=%1\n\n").arg(sqlitePath)
                            + m_postgres.aliasSection(QStringLiteral("postgresql")) + QLatin1Char('\n')
                            + m_mariadb.aliasSection(QStringLiteral("mariadb"));
    useAlias(m_dir, aliases);
}

void QueryTest::init()
{
    m_form = std::make_unique<QWidget>();
}

void QueryTest::cleanup()
{
    // Deletes the database and the query with the form. The pointers are cleared next so that they
    // do not dangle until the next openBackend.
    m_form.reset();
    m_database = nullptr;
    m_query = nullptr;
}

void QueryTest::cleanupTestCase()
{
    // Runs after the last cleanup, when no form with a database or query is left.
    FreeSession();
}

void QueryTest::openBackend(const QString &backend)
{
    m_database = new TDatabase(m_form.get());
    m_database->setObjectName(QStringLiteral("Database1"));
    m_database->setAliasName(backend);
    // The alias says which server to use, while this is the name under which queries find the
    // connection. It is the same for all backends, so the tests need not know which one they run
    // on.
    m_database->setDatabaseName(QStringLiteral("Baza"));
    // The servers' login comes from the parameters here, not from a dialog.
    m_database->setLoginPrompt(false);
    m_database->setParams({QStringLiteral("USER NAME=root"), QStringLiteral("PASSWORD=") + testPassword()});
    m_database->Loaded();
    m_database->Open();

    m_query = new TQuery(m_form.get());
    m_query->setObjectName(QStringLiteral("Query1"));
    m_query->setDatabaseName(QStringLiteral("Baza"));

    // The SQLite file and the servers outlive a data row, so the table of the previous row may
    // still be there, with its changes. Dropping it first gives every row the same two records.
    exec("DROP TABLE IF EXISTS t");
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(200))");
    exec("INSERT INTO t (id, name) VALUES (1, 'one')");
    exec("INSERT INTO t (id, name) VALUES (2, 'two')");
}

// Goes straight to the connection, past m_query, so that preparing or changing the table does not
// touch the query under test or its state.
void QueryTest::exec(const QByteArray &sql)
{
    m_database->connection()->execute(sql, false);
}

// Gives the first column of the first row as text, so numbers are compared as strings such as "2".
// Like exec it bypasses m_query, and so shows what the database really holds. An empty result
// gives a marker that no count or sum can equal.
QString QueryTest::scalar(const QByteArray &sql)
{
    std::unique_ptr<engine::Cursor> cursor = m_database->connection()->execute(sql, false);
    engine::RowCache rows(1);
    cursor->fetch(rows, 1);
    if (rows.rowCount() != 1)
        return QStringLiteral("<no row>");
    return QString::fromUtf8(rows.value(0, 0).toByteArray());
}

void QueryTest::setQueryText(const QStringList &lines)
{
    // The text is replaced line by line, and clearing it closes the query if it was open. Lines go
    // in as UTF-8, which is what toStdString gives.
    m_query->SQL().clear();
    for (const QString &line : lines)
        m_query->SQL().add(line.toStdString());
}

void QueryTest::refusedOpens_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("isWholeMessage");

    for (const char *backend : backends) {
        QTest::addRow("%s: empty text", backend) << backend << QStringList() << "EDatabaseError"
                                                 << "Query1: No SQL statement available" << true;
        // The marker makes the query refuse the INSERT before the database sees it.
        QTest::addRow("%s: parameter marker", backend)
            << backend << QStringList{"INSERT INTO t (id, name)", "VALUES (3, :v)"} << "EDatabaseError"
            << "Query1: No value for parameter 'v'" << true;
        QTest::addRow("%s: second marker named first", backend)
            << backend << QStringList{"SELECT * FROM t WHERE name = ':x' OR id = :first OR id = :second"}
            << "EDatabaseError"
            << "Query1: No value for parameter 'first'" << true;
        QTest::addRow("%s: syntax error", backend) << backend << QStringList{"SELEC id", "FROM t"} << "EDBEngineError"
                                                   << "Query1: " << false;
        QTest::addRow("%s: template lines", backend)
            << backend << QStringList{"SELECT <поля>", "FROM <з якої таблиці>", "WHERE <умова>"} << "EDBEngineError"
            << "Query1: " << false;
    }
}

void QueryTest::refusedOpens()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, lines);
    QFETCH(QString, className);
    QFETCH(QString, message);
    QFETCH(bool, isWholeMessage);
    openBackend(backend);
    setQueryText(lines);
    // Created before Open, since a spy counts only the signals sent during its life.
    QSignalSpy opened(m_query, &TQuery::opened);

    const std::optional<Failure> failure = failureOf([&] { m_query->Open(); });
    QVERIFY(failure);
    QCOMPARE(failure->className, className);
    if (isWholeMessage)
        QCOMPARE(failure->message, message);
    else
        QVERIFY2(failure->message.startsWith(message) && failure->message.size() > message.size(),
                 qPrintable(failure->message));
    // A refused open leaves nothing behind: the query is inactive, no signal was sent and the
    // connection counts no user. The two rows show that the INSERT with the marker was never run.
    QVERIFY(!m_query->Active());
    QCOMPARE(opened.count(), 0);
    QCOMPARE(m_database->queryCount(), 0);
    QCOMPARE(scalar("SELECT COUNT(*) FROM t"), QStringLiteral("2"));
}

// Also fills the tables of readOnlyOpen and textRoundTrip, so a column or row added here reaches
// those tests too.
void QueryTest::statementWithoutResultSet_data()
{
    QTest::addColumn<QString>("backend");
    for (const char *backend : backends)
        QTest::newRow(backend) << backend;
}

void QueryTest::statementWithoutResultSet()
{
    QFETCH(QString, backend);
    openBackend(backend);
    setQueryText({QStringLiteral("UPDATE t"), QStringLiteral("SET id = id + 10")});

    const std::optional<Failure> failure = failureOf([&] { m_query->Open(); });
    QVERIFY(failure);
    // The statement itself succeeded, so this is not an engine error. The class lets a caller tell
    // "ran, but gave no rows" from a real failure, and RowsAffected is still set after it.
    QCOMPARE(failure->className, QStringLiteral("ENoResultSet"));
    QCOMPARE(failure->message, QStringLiteral("Query1: Error creating cursor handle"));
    QVERIFY(!m_query->Active());
    QCOMPARE(m_query->RowsAffected(), 2);
    // Run once: 11 + 12, not 21 + 22.
    QCOMPARE(scalar("SELECT SUM(id) FROM t"), QStringLiteral("23"));
    QCOMPARE(m_database->queryCount(), 0);
}

void QueryTest::readOnlyOpen_data()
{
    statementWithoutResultSet_data();
}

void QueryTest::readOnlyOpen()
{
    QFETCH(QString, backend);
    openBackend(backend);

    setQueryText({QStringLiteral("UPDATE t SET id = id + 10")});
    const std::optional<Failure> failure = failureOf([&] { m_query->OpenReadOnly(); });
    QVERIFY(failure);
    // The database refuses the write, so the class is that of an engine error, not the
    // ENoResultSet that a plain Open raises for the same statement.
    QCOMPARE(failure->className, QStringLiteral("EDBEngineError"));
    QVERIFY2(failure->message.startsWith(QStringLiteral("Query1: ")), qPrintable(failure->message));
    QVERIFY(!m_query->Active());
    // 1 + 2, the untouched ids. Had the update run, the sum would be 11 + 12 = 23.
    QCOMPARE(scalar("SELECT SUM(id) FROM t"), QStringLiteral("3"));

    // A read-only run leaves the connection as writable as before.
    setQueryText({QStringLiteral("SELECT id, name FROM t ORDER BY id")});
    m_query->OpenReadOnly();
    QVERIFY(m_query->Active());
    QCOMPARE(m_query->rows().rowCount(), 2);
    // Closed before the write, so that no open result stands in the way of the UPDATE.
    m_query->Close();
    exec("UPDATE t SET id = id + 10");
    QCOMPARE(scalar("SELECT SUM(id) FROM t"), QStringLiteral("23"));
}

void QueryTest::textRoundTrip_data()
{
    statementWithoutResultSet_data();
}

void QueryTest::textRoundTrip()
{
    QFETCH(QString, backend);
    openBackend(backend);
    // The colon inside the quotes is part of the text, not a parameter.
    const QString text = QStringLiteral("Квелорна: ґанок, їжак 🐈 о 12:30");

    setQueryText({QStringLiteral("INSERT INTO t (id, name)"), QStringLiteral("VALUES (3, '%1')").arg(text)});
    const std::optional<Failure> failure = failureOf([&] { m_query->Open(); });
    QVERIFY(failure);
    QCOMPARE(failure->className, QStringLiteral("ENoResultSet"));

    setQueryText(
        {QStringLiteral("SELECT name AS \"Назва\""), QStringLiteral("FROM t"), QStringLiteral("WHERE id = 3")});
    m_query->Open();
    QVERIFY(m_query->Active());
    QCOMPARE(m_query->Fields().size(), 1);
    QCOMPARE(m_query->Fields()[0].FieldName(), QStringLiteral("Назва"));
    QCOMPARE(m_query->rows().rowCount(), 1);
    QCOMPARE(QString::fromUtf8(m_query->rows().value(0, 0).toByteArray()), text);
}

void QueryTest::openAndClose()
{
    openBackend(QStringLiteral("sqlite"));
    // The connection is found by its name without regard to case.
    m_query->setDatabaseName(QStringLiteral("bAZA"));
    setQueryText({QStringLiteral("SELECT id, name"), QStringLiteral("FROM t"), QStringLiteral("ORDER BY id")});
    QSignalSpy opened(m_query, &TQuery::opened);
    QSignalSpy closed(m_query, &TQuery::closed);

    m_query->Open();
    QVERIFY(m_query->Active());
    QCOMPARE(m_database->queryCount(), 1);
    QCOMPARE(m_query->Fields().size(), 2);
    QCOMPARE(m_query->Fields()[0].FieldName(), QStringLiteral("id"));
    QCOMPARE(m_query->Fields()[1].FieldName(), QStringLiteral("name"));
    QCOMPARE(QString::fromUtf8(m_query->rows().value(0, 1).toByteArray()), QStringLiteral("one"));

    m_query->Open();  // open already: nothing runs again
    QCOMPARE(opened.count(), 1);

    // Closing twice is allowed: the second call does nothing, and closed is sent once.
    m_query->Close();
    m_query->Close();
    QVERIFY(!m_query->Active());
    QCOMPARE(closed.count(), 1);
    // Fields and rows go with the result, so nothing read from them may be kept across Close.
    QCOMPARE(m_query->Fields().size(), 0);
    QCOMPARE(m_query->rows().rowCount(), 0);
    QCOMPARE(m_database->queryCount(), 0);
    QVERIFY(m_database->Connected());  // the connection stays open without a query

    // Closing the connection closes the query that uses it first.
    m_query->Open();
    m_database->Close();
    QVERIFY(!m_query->Active());
    // One signal from the explicit Close above and one from the closing of the connection.
    QCOMPARE(closed.count(), 2);
    QCOMPARE(m_database->queryCount(), 0);
}

void QueryTest::changeOfTextCloses_data()
{
    // The number picks the case of the switch in changeOfTextCloses, so the two lists must be kept
    // in step.
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("isClosed");
    QTest::newRow("line replaced") << 0 << true;
    QTest::newRow("line added") << 1 << true;
    QTest::newRow("text cleared") << 2 << true;
    // The text has two lines, with indexes 0 and 1, so writing at 2 is refused. As nothing
    // changed, the query stays open.
    QTest::newRow("write at a missing line") << 3 << false;
}

void QueryTest::changeOfTextCloses()
{
    QFETCH(int, change);
    QFETCH(bool, isClosed);
    openBackend(QStringLiteral("sqlite"));
    setQueryText({QStringLiteral("SELECT id, name"), QStringLiteral("FROM t")});
    m_query->Open();
    // Made after the text is set and the query opened, so it counts only what the change itself
    // causes.
    QSignalSpy closed(m_query, &TQuery::closed);

    switch (change) {
    case 0:
        m_query->SQL().set(0, "SELECT name");
        break;
    case 1:
        m_query->SQL().add("WHERE id = 1");
        break;
    case 2:
        m_query->SQL().clear();
        break;
    case 3:
        QVERIFY_THROWS_EXCEPTION(querytext::ListIndexError, m_query->SQL().set(2, "WHERE id = 1"));
        break;
    }
    QCOMPARE(m_query->Active(), !isClosed);
    QCOMPARE(closed.count(), isClosed ? 1 : 0);
    // A closed query is also no longer counted by its connection, while after the refused write it
    // still is.
    QCOMPARE(m_database->queryCount(), isClosed ? 0 : 1);

    // A replaced text runs as it now stands.
    if (change == 0) {
        m_query->Open();
        QCOMPARE(m_query->Fields().size(), 1);
        QCOMPARE(m_query->Fields()[0].FieldName(), QStringLiteral("name"));
    }
}

void QueryTest::connectionNotAvailable_data()
{
    QTest::addColumn<QString>("databaseName");
    // The state in which the test puts the connection, and also the state expected after the
    // failed open.
    QTest::addColumn<bool>("isConnected");
    QTest::newRow("no such connection") << "Nema" << true;
    QTest::newRow("no connection name") << "" << true;
    QTest::newRow("connection not open") << "Baza" << false;
}

void QueryTest::connectionNotAvailable()
{
    QFETCH(QString, databaseName);
    QFETCH(bool, isConnected);
    openBackend(QStringLiteral("sqlite"));
    // Closed only after openBackend, which needs the connection open to make the table.
    if (!isConnected)
        m_database->Close();
    m_query->setDatabaseName(databaseName);
    setQueryText({QStringLiteral("SELECT id FROM t")});

    const std::optional<Failure> failure = failureOf([&] { m_query->Open(); });
    QVERIFY(failure);
    QCOMPARE(failure->className, QStringLiteral("EDatabaseError"));
    // The prefix "Query1: " is 8 characters long, so a longer message is one that also gives a
    // reason. The reason's wording is left open.
    QVERIFY2(failure->message.startsWith(QStringLiteral("Query1: ")) && failure->message.size() > 8,
             qPrintable(failure->message));
    QVERIFY(!m_query->Active());
    QCOMPARE(m_database->Connected(), isConnected);  // the query never opens a connection
}

QTEST_MAIN(QueryTest)
#include "tst_query.moc"
