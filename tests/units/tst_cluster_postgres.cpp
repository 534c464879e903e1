// A PostgreSQL primary and its hot standby behind one alias: the member a TARGET SESSION asks
// for, failover at connect, the standby read through the main window with a write refused in the
// error box, and the cancel request reaching the member in use.

#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "support/ClusterChecks.h"
#include "support/Clusters.h"
#include "support/FormDriving.h"
#include "support/FormFixture.h"

#include <QTemporaryDir>
#include <QtTest>

using engine::EngineError;
using engine::ErrorCode;

class TestClusterPostgres : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresReplicaPair m_pair;
    std::unique_ptr<LoginAnswerer> m_login;

    // Builds the port list that pairs, position by position, with hosts(). With the primary on
    // 5001 and the standby on 5002, true gives "5002,5001" and false gives "5001,5002", so the
    // argument alone decides which member is listed first.
    QString ports(bool standbyFirst) const
    {
        return standbyFirst ? QStringLiteral("%1,%2").arg(m_pair.standbyPort()).arg(m_pair.primaryPort())
                            : QStringLiteral("%1,%2").arg(m_pair.primaryPort()).arg(m_pair.standbyPort());
    }
    static QString hosts() { return QStringLiteral("127.0.0.1,127.0.0.1"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY2(m_pair.start(&error), qPrintable(error));
        qInfo("primary and standby started in %lld ms", timer.elapsed());
        QString output;
        // The table is handed to root because that is the login m_login answers with, and the
        // window tests read and write goods through it.
        QVERIFY2(m_pair.execPrimary(QStringLiteral("CREATE TABLE goods (id integer PRIMARY KEY, name text);\n"
                                                   "INSERT INTO goods VALUES (1, 'хліб'), (2, 'сир');\n"
                                                   "ALTER TABLE goods OWNER TO root;\n"),
                                    &output),
                 qPrintable(output));
        // Rows committed on the primary reach the standby a little later, so without this wait the
        // first standby reads could find no goods table.
        QVERIFY2(m_pair.waitForStandby(&error), qPrintable(error));
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    // Qt Test calls this after every test and every data row, also after a failed check has
    // returned early, so no window or session carries over to the next one.
    void cleanup()
    {
        destroyWindows();
        FreeSession();
    }

    // Which member each TARGET SESSION reaches, whichever is listed first ("t": the standby).
    void targetSessionPicksMember_data()
    {
        QTest::addColumn<bool>("standbyFirst");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("inRecovery");
        // With no target the first listed member is taken, here the standby. The prefer-standby
        // rows expect "t" in both orders, which shows that the choice does not come from the
        // position.
        QTest::newRow("standby first, default") << true << "" << QByteArray("t");
        QTest::newRow("standby first, read-write") << true << "read-write" << QByteArray("f");
        QTest::newRow("standby first, primary") << true << "primary" << QByteArray("f");
        QTest::newRow("standby first, prefer-standby") << true << "prefer-standby" << QByteArray("t");
        QTest::newRow("primary first, any") << false << "any" << QByteArray("f");
        QTest::newRow("primary first, read-only") << false << "read-only" << QByteArray("t");
        QTest::newRow("primary first, standby") << false << "standby" << QByteArray("t");
        QTest::newRow("primary first, prefer-standby") << false << "prefer-standby" << QByteArray("t");
    }
    void targetSessionPicksMember()
    {
        QFETCH(bool, standbyFirst);
        QFETCH(QString, target);
        QFETCH(QByteArray, inRecovery);
        try {
            auto connection = openMembers("POSTGRESQL", memberParams(hosts(), ports(standbyFirst), target));
            QCOMPARE(firstValue(*connection, "SELECT pg_is_in_recovery()"), inRecovery);
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
    }

    // The standby through the main window: the replicated rows show, and a write gets the error
    // box whose details name the read-only transaction; the program goes on.
    void standbyReadsAndRefusesWrites()
    {
        useAlias(m_dir, memberAlias("POSTGRESQL", hosts(), ports(false), QStringLiteral("standby")));
        ScopedBoxRecorder recorder;
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));
        Form1->Memo1->setPlainText(QStringLiteral("SELECT name\nFROM goods\nWHERE id > 0\nORDER BY id"));
        clickButton(Form1->Button4);  // Execute
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{QStringLiteral("хліб"), QStringLiteral("сир")}));
        clickButton(Form1->Button5);  // Show all records
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0).size(), 2);
        answerDialog(Form3, QStringLiteral("сир"));
        clickButton(Form1->Button2);  // Filter
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("сир")});

        Form1->Memo1->setPlainText(QStringLiteral("INSERT INTO goods VALUES (3, 'молоко')"));
        clickButton(Form1->Button4);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes.first().text, errorBoxText);
        QVERIFY2(recorder.boxes.first().details.contains(QStringLiteral("read-only transaction")),
                 qPrintable(recorder.boxes.first().details));
        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("INSERT INTO goods VALUES (3, 'молоко')"));
        QString count;
        QVERIFY(m_pair.execPrimary(QStringLiteral("SELECT count(*) FROM goods"), &count));
        QCOMPARE(count.trimmed(), QStringLiteral("2"));

        Form1->Memo1->setPlainText(QStringLiteral("SELECT count(*) AS n\nFROM goods"));
        clickButton(Form1->Button4);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("2")});
    }

    // libpq's cancel request goes to the address of the connection made, here the second member.
    void cancelReachesMemberInUse()
    {
        try {
            auto connection = openMembers("POSTGRESQL", memberParams(hosts(), ports(false), QStringLiteral("standby")));
            QCOMPARE(firstValue(*connection, "SELECT pg_is_in_recovery()"), QByteArray("t"));
            const auto [code, elapsedMs] = stoppedRun(*connection, "SELECT pg_sleep(30)");
            QCOMPARE(code, ErrorCode::Interrupted);
            // Far below the 30 seconds of pg_sleep, so the statement was cut short and did not
            // simply run out. The SELECT 7 after it shows that the cancel ended the statement but
            // left the connection usable.
            QVERIFY2(elapsedMs < 5000, qPrintable(QString::number(elapsedMs)));
            QCOMPARE(firstValue(*connection, "SELECT 7"), QByteArray("7"));
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
    }

    // Runs last: the primary goes. A fresh start reaches the standby; one that asks for a
    // writable member fails through the start-up failure, naming both members.
    void primaryDown()
    {
        m_pair.stopPrimary();
        useAlias(m_dir, memberAlias("POSTGRESQL", hosts(), ports(false)));
        ScopedBoxRecorder recorder;
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));
        Form1->Memo1->setPlainText(
            QStringLiteral("SELECT CAST(pg_is_in_recovery() AS text) AS standby, count(*) AS n\nFROM goods"));
        clickButton(Form1->Button4);
        QVERIFY2(recorder.boxes.isEmpty(), qPrintable(recorder.boxes.value(0).text + recorder.boxes.value(0).details));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("true")});
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QStringLiteral("2")});
        destroyWindows();
        FreeSession();

        useAlias(m_dir, memberAlias("POSTGRESQL", hosts(), ports(false), QStringLiteral("read-write")));
        try {
            Application->CreateForm(Form1);
            QFAIL("the main window was made without a writable member");
        } catch (const EDBEngineError &failure) {
            const QString message = failure.message();
            QVERIFY2(message.startsWith(QStringLiteral("Cannot open the database")), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("port %1 failed").arg(m_pair.primaryPort())), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("port %1 failed").arg(m_pair.standbyPort())), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("read-only")), qPrintable(message));
        }
        QVERIFY(Form1 == nullptr);
        QVERIFY(recorder.boxes.isEmpty());
    }
};

// The application is made before the test object and outlives it, so the members are destroyed
// while it still exists.
int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    TestClusterPostgres test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cluster_postgres.moc"
