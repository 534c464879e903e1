#include "support/EngineCalls.h"
#include "support/ServerDriverTests.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QTest>

using engine::EngineError;
using engine::ErrorCode;

// The MYSQL driver against a throwaway MariaDB server.
class TestMariaDb : public ServerDriverTests
{
    Q_OBJECT

protected:
    bool startServer(QString *error) override { return m_server.start(error); }
    QString aliasSection(const QString &aliasName) const override { return m_server.aliasSection(aliasName); }
    engine::ParamList tcpParams() const override { return serverParams(m_server.port()); }
    engine::ParamList socketParams() const override
    {
        return {{QStringLiteral("SOCKET"), m_server.socketPath()},
                {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
                {QStringLiteral("USER NAME"), QStringLiteral("root")}};
    }
    std::unique_ptr<engine::Connection> open(const engine::ParamList &params, const QByteArray &password) override
    {
        return engine::openConnection(QStringLiteral("MYSQL"), params, password);
    }
    bool serverExec(const QString &sql, QString *output) const override { return m_server.exec(sql, output); }
    // The sequence engine makes its rows as they are read.
    QByteArray manyRows(qint64 count) const override
    {
        return "SELECT seq AS n FROM seq_1_to_" + QByteArray::number(count);
    }
    QByteArray longRunning() const override
    {
        return "SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq = 0";
    }
    QByteArray ownSessionIdQuery() const override { return "SELECT CONNECTION_ID()"; }
    QString endSession(const QByteArray &sessionId) const override
    {
        return QStringLiteral("KILL %1;").arg(QString::fromLatin1(sessionId));
    }
    QString loginRefusal() const override { return QStringLiteral("Access denied"); }

private Q_SLOTS:
    void refusesSeveralStatements();
    void readOnlyLetsReadingStatementsThrough_data();
    void readOnlyLetsReadingStatementsThrough();
    void discardingAFinishedResultSparesTheNextStatement();

private:
    MariaDbServer m_server;
};

// Multi-statement texts are not enabled: the server sees one statement with a syntax error, and
// neither part runs.
void TestMariaDb::refusesSeveralStatements()
{
    try {
        rows("CREATE TABLE several (id INT)");
        try {
            // Passing false turns read-only mode off, so the refusal has to come from the server's
            // parser.
            connection().execute("INSERT INTO several VALUES (1); INSERT INTO several VALUES (2)", false);
            QFAIL("the statements ran");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::StatementFailed);
            QVERIFY2(error.text().contains(QLatin1String("syntax")), qPrintable(error.text()));
        }
        // Zero rows shows that the first INSERT did not run either, and that the connection still
        // works after the error.
        QCOMPARE(value("SELECT COUNT(*) FROM several"), QByteArray("0"));
        rows("DROP TABLE several");
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// Read-only mode sends only statements that read; the first word decides, after comments.
void TestMariaDb::readOnlyLetsReadingStatementsThrough_data()
{
    QTest::addColumn<QByteArray>("statement");
    QTest::newRow("SELECT") << QByteArray("select 1");
    QTest::newRow("after comments") << QByteArray("# note\n-- another\n/* and */ SELECT 1");
    // The text opens with a parenthesis, so the deciding word has to be found behind it.
    QTest::newRow("parenthesised") << QByteArray("(SELECT 1) UNION (SELECT 2)");
    QTest::newRow("SHOW") << QByteArray("SHOW TABLES");
    QTest::newRow("DESCRIBE") << QByteArray("EXPLAIN SELECT 1");
    QTest::newRow("VALUES") << QByteArray("VALUES (1)");
}

void TestMariaDb::readOnlyLetsReadingStatementsThrough()
{
    QFETCH(QByteArray, statement);
    try {
        const auto cursor = connection().execute(statement, true);
        QVERIFY(cursor->hasResultSet());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// Dropping a cursor whose rows have all reached the client already: the KILL QUERY sent for it
// finds no statement running and must not stop the next one.
void TestMariaDb::discardingAFinishedResultSparesTheNextStatement()
{
    try {
        for (int round = 0; round < 5; ++round) {
            {
                const auto cursor = connection().execute("SELECT seq FROM seq_1_to_3", round % 2 == 1);
                engine::RowCache cache(1);
                QCOMPARE(cursor->fetch(cache, 3), 3);
                QVERIFY(!cursor->atEnd());
            }
            QCOMPARE(value("SELECT 10 + " + QByteArray::number(round)), QByteArray::number(10 + round));
        }
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

QTEST_GUILESS_MAIN(TestMariaDb)
#include "tst_mariadb.moc"
