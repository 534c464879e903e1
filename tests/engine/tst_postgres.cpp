#include "support/ServerDriverTests.h"
#include "support/Servers.h"

#include "engine/EngineError.h"
#include "engine/DriverTable.h"
#include "engine/RowCache.h"

#include <QTest>

using engine::EngineError;
using engine::ErrorCode;

// The POSTGRESQL driver against a throwaway PostgreSQL server.
class TestPostgres : public ServerDriverTests
{
    Q_OBJECT

protected:
    bool startServer(QString *error) override { return m_server.start(error); }
    QString aliasSection(const QString &aliasName) const override
    {
        return m_server.aliasSection(aliasName);
    }
    engine::ParamList tcpParams() const override
    {
        return {{QStringLiteral("SERVER NAME"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("PORT"), QString::number(m_server.port())},
                {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
                {QStringLiteral("USER NAME"), QStringLiteral("root")}};
    }
    engine::ParamList socketParams() const override
    {
        engine::ParamList params = tcpParams();
        params[0].value = m_server.socketDirectory();
        return params;
    }
    std::unique_ptr<engine::Connection> open(const engine::ParamList &params,
                                             const QByteArray &password) override
    {
        return engine::openConnection(QStringLiteral("POSTGRESQL"), params, password);
    }
    bool serverExec(const QString &sql, QString *output) const override
    {
        return m_server.exec(sql, output);
    }
    // In the select list, generate_series hands out one value per call; in FROM it would be
    // materialised first.
    QByteArray manyRows(qint64 count) const override
    {
        return "SELECT generate_series(1, " + QByteArray::number(count) + ") AS n";
    }
    QByteArray longRunning() const override { return "SELECT pg_sleep(30)"; }
    QByteArray ownSessionIdQuery() const override { return "SELECT pg_backend_pid()"; }
    QString endSession(const QByteArray &sessionId) const override
    {
        return QStringLiteral("SELECT pg_terminate_backend(%1);").arg(QString::fromLatin1(sessionId));
    }
    QString loginRefusal() const override { return QStringLiteral("password authentication failed"); }

private Q_SLOTS:
    void refusesWrongPasswordOverSocket();
    void ignoresOtherParametersAndKeepsValuesApart();
    void firstResultSetOfSeveralStatements();
    void failureAfterFirstRows();

private:
    PostgresServer m_server;
};

// The socket takes a password too; only the server's own superuser is trusted there.
void TestPostgres::refusesWrongPasswordOverSocket()
{
    try {
        open(socketParams(), "wrong");
        QFAIL("the login was accepted");
    } catch (const EngineError &error) {
        QCOMPARE(error.code(), ErrorCode::ConnectFailed);
        QVERIFY2(error.text().contains(loginRefusal()), qPrintable(error.text()));
    }
}

// Each value reaches libpq as one value: a database name that looks like connection options is
// only a (missing) database's name, and parameters the driver does not know are left alone.
void TestPostgres::ignoresOtherParametersAndKeepsValuesApart()
{
    engine::ParamList params = tcpParams();
    params << engine::Param{QStringLiteral("BLOB SIZE"), QStringLiteral("32")};
    try {
        engine::openConnection(QStringLiteral("POSTGRESQL"), params, testPassword().toUtf8());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
    params[2].value = QStringLiteral("kvelorna user=postgres");
    try {
        engine::openConnection(QStringLiteral("POSTGRESQL"), params, testPassword().toUtf8());
        QFAIL("the connection opened");
    } catch (const EngineError &error) {
        QCOMPARE(error.code(), ErrorCode::ConnectFailed);
        QVERIFY2(error.text().contains(QLatin1String("kvelorna user=postgres")), qPrintable(error.text()));
    }
}

// Several statements in one text all run; the cursor shows the first result set, and commands
// before it count in rowsAffected only when no result set follows.
void TestPostgres::firstResultSetOfSeveralStatements()
{
    try {
        rows("CREATE TABLE several (id INT)");
        {
            const auto cursor = connection().execute(
                "INSERT INTO several VALUES (1), (2); SELECT id FROM several ORDER BY id; "
                "INSERT INTO several VALUES (3)",
                false);
            QVERIFY(cursor->hasResultSet());
            QCOMPARE(cursor->columnNames(), QStringList{QStringLiteral("id")});
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 10), 2);
            QCOMPARE(cursor->fetch(cache, 10), 0);
            QVERIFY(cursor->atEnd());
        }
        QCOMPARE(value("SELECT COUNT(*) FROM several"), QByteArray("3"));
        const auto commands = connection().execute("DELETE FROM several WHERE id = 1; DELETE FROM several", false);
        QVERIFY(!commands->hasResultSet());
        QCOMPARE(commands->rowsAffected(), 2);
        rows("DROP TABLE several");
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// A failure that comes after rows have streamed fails the fetch that meets it, and leaves the
// connection ready.
void TestPostgres::failureAfterFirstRows()
{
    try {
        const auto cursor = connection().execute(
            "SELECT 10 / (3 - generate_series(1, 5)) AS n", false);
        engine::RowCache cache(1);
        try {
            while (cursor->fetch(cache, 1) > 0) {
            }
            QFAIL("the division by zero went unnoticed");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::StatementFailed);
            QVERIFY2(error.text().contains(QLatin1String("division by zero")), qPrintable(error.text()));
        }
        QCOMPARE(cache.rowCount(), 2);
        QVERIFY(cursor->atEnd());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
    try {
        QCOMPARE(value("SELECT 9"), QByteArray("9"));
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

QTEST_GUILESS_MAIN(TestPostgres)
#include "tst_postgres.moc"
