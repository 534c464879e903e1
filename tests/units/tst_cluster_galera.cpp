// A three-node MariaDB Galera cluster behind one alias: the member a TARGET SESSION asks for,
// KILL QUERY on the member in use, changes through one node seen on the others, a certification
// conflict in the error box, a node killed mid-session, and nodes that are not ready skipped.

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

class TestClusterGalera : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    GaleraCluster m_cluster;
    std::unique_ptr<LoginAnswerer> m_login;

    // The nodes' ports in the given order, with as many hosts.
    QString ports(std::initializer_list<int> nodes) const
    {
        QStringList list;
        for (int node : nodes)
            list << QString::number(m_cluster.port(node));
        return list.join(u',');
    }
    static QString hosts(int count) { return QStringList(count, QStringLiteral("127.0.0.1")).join(u','); }

    // A value read on a node once it has applied everything the cluster committed before.
    QString syncedValue(int node, const QString &sql)
    {
        QString output;
        if (!m_cluster.exec(node, QStringLiteral("SET SESSION wsrep_sync_wait = 1;\n") + sql, &output))
            return QStringLiteral("FAILED: ") + output;
        return output.trimmed();
    }

    void execute(const QString &text)
    {
        Form1->Memo1->setPlainText(text);
        clickButton(Form1->Button4);
    }

    static QList<RecordedBox> errorBoxes(const ScopedBoxRecorder &recorder)
    {
        QList<RecordedBox> found;
        for (const RecordedBox &box : recorder.boxes) {
            if (box.text == errorBoxText)
                found << box;
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY2(m_cluster.start(&error), qPrintable(error));
        qInfo("three Galera nodes started in %lld ms", timer.elapsed());
        QString output;
        QVERIFY2(m_cluster.exec(0,
                                QStringLiteral("CREATE TABLE accounts (id int PRIMARY KEY, owner varchar(20));\n"
                                               "INSERT INTO accounts VALUES (1, 'first'), (2, 'second');\n"),
                                &output),
                 qPrintable(output));
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        destroyWindows();
        FreeSession();
    }

    // The first node read-only: which node each TARGET SESSION reaches over the list of all three.
    void targetSessionPicksMember_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("node");
        QTest::newRow("default") << "" << QByteArray("node1");
        QTest::newRow("read-write") << "read-write" << QByteArray("node2");
        QTest::newRow("primary") << "primary" << QByteArray("node2");
        QTest::newRow("read-only") << "read-only" << QByteArray("node1");
        QTest::newRow("standby") << "standby" << QByteArray("node1");
        QTest::newRow("prefer-standby") << "prefer-standby" << QByteArray("node1");
    }
    void targetSessionPicksMember()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, node);
        QString output;
        QVERIFY2(m_cluster.exec(0, QStringLiteral("SET GLOBAL read_only = ON"), &output), qPrintable(output));
        try {
            auto connection = openMembers("MYSQL", memberParams(hosts(3), ports({0, 1, 2}), target));
            QCOMPARE(firstValue(*connection, "SELECT @@wsrep_node_name"), node);
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
        QVERIFY2(m_cluster.exec(0, QStringLiteral("SET GLOBAL read_only = OFF"), &output), qPrintable(output));
    }

    // Without a member of the kind, the failure gives each member's reason on its own line.
    void noMemberOfTheKind()
    {
        try {
            openMembers("MYSQL", memberParams(hosts(2), ports({1, 2}), QStringLiteral("read-only")));
            QFAIL("logged in to a writable node for a read-only session");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::ConnectFailed);
            const QString reason = QStringLiteral("the server is writable, not read-only (TARGET SESSION)");
            QCOMPARE(error.text(), QStringLiteral("Cannot open the database\n127.0.0.1:%1: %3\n127.0.0.1:%2: %3")
                                       .arg(m_cluster.port(1))
                                       .arg(m_cluster.port(2))
                                       .arg(reason));
        }
    }

    // Thread ids are per server: the kill must go to the second node, where the session is,
    // not to the first of the list (where the id may name a stranger's statement, or none).
    // Both ways of writing the list: ports in PORT, or host:port members that the client library
    // splits.
    void killGoesToMemberInUse_data()
    {
        QTest::addColumn<bool>("isHostPort");
        QTest::newRow("a port list") << false;
        QTest::newRow("host:port members") << true;
    }
    void killGoesToMemberInUse()
    {
        QFETCH(bool, isHostPort);
        QString output;
        QVERIFY2(m_cluster.exec(0, QStringLiteral("SET GLOBAL read_only = ON"), &output), qPrintable(output));
        QStringList hostPorts;
        for (int node = 0; node < GaleraCluster::nodeCount; ++node)
            hostPorts << QStringLiteral("127.0.0.1:%1").arg(m_cluster.port(node));
        const engine::ParamList params =
            isHostPort ? memberParams(hostPorts.join(u','), QString(), QStringLiteral("read-write"))
                       : memberParams(hosts(3), ports({0, 1, 2}), QStringLiteral("read-write"));
        try {
            auto connection = openMembers("MYSQL", params);
            QCOMPARE(firstValue(*connection, "SELECT @@wsrep_node_name"), QByteArray("node2"));
            const auto [code, elapsedMs] = stoppedRun(*connection, "SELECT SLEEP(30)");
            // SLEEP that is killed returns 1 rather than failing; either way it ends at once.
            QVERIFY2(elapsedMs < 5000, qPrintable(QString::number(elapsedMs)));
            Q_UNUSED(code);
            QCOMPARE(firstValue(*connection, "SELECT 7"), QByteArray("7"));
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
        QVERIFY2(m_cluster.exec(0, QStringLiteral("SET GLOBAL read_only = OFF"), &output), qPrintable(output));
    }

    // DDL and DML through one node are seen on the other two.
    void changesReachEveryNode()
    {
        try {
            auto connection = openMembers("MYSQL", memberParams(hosts(3), ports({0, 1, 2})));
            firstValue(*connection, "CREATE TABLE notes (id int PRIMARY KEY, body text)");
            firstValue(*connection, "INSERT INTO notes VALUES (1, 'одна'), (2, 'дві')");
            firstValue(*connection, "UPDATE notes SET body = 'три' WHERE id = 2");
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
        for (int node = 1; node < GaleraCluster::nodeCount; ++node)
            QCOMPARE(syncedValue(node, QStringLiteral("SELECT GROUP_CONCAT(body ORDER BY id) FROM notes")),
                     QStringLiteral("одна,три"));
    }

    // The program's transaction on the first node and another session's UPDATE of the same row
    // on the second: the other commits first, and the program's COMMIT fails certification
    // (1213), which the user sees as the error box with the server's message.
    void certificationConflict()
    {
        useAlias(m_dir, memberAlias("MYSQL", hosts(3), ports({0, 1, 2})));
        ScopedBoxRecorder recorder;
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));
        execute(QStringLiteral("START TRANSACTION"));
        execute(QStringLiteral("UPDATE accounts SET owner = 'program' WHERE id = 1"));
        QVERIFY(errorBoxes(recorder).isEmpty());
        QString output;
        QVERIFY2(m_cluster.exec(1, QStringLiteral("UPDATE accounts SET owner = 'other' WHERE id = 1"), &output),
                 qPrintable(output));
        QCOMPARE(syncedValue(0, QStringLiteral("SELECT owner FROM accounts WHERE id = 1")), QStringLiteral("other"));
        execute(QStringLiteral("COMMIT"));
        const QList<RecordedBox> boxes = errorBoxes(recorder);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().details.contains(QStringLiteral("Deadlock found")), qPrintable(boxes.first().details));
        for (int node = 0; node < GaleraCluster::nodeCount; ++node)
            QCOMPARE(syncedValue(node, QStringLiteral("SELECT owner FROM accounts WHERE id = 1")),
                     QStringLiteral("other"));
        // The session goes on.
        execute(QStringLiteral("SELECT owner\nFROM accounts\nWHERE id > 0\nORDER BY id"));
        QCOMPARE(errorBoxes(recorder).size(), 1);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{QStringLiteral("other"), QStringLiteral("second")}));
    }

    // The node in use dies: the statement that meets it gets the error box, the typed text is
    // kept, and the next statement connects again, to the next node of the list.
    void nodeKilledMidSession()
    {
        useAlias(m_dir, memberAlias("MYSQL", hosts(3), ports({0, 1, 2})));
        ScopedBoxRecorder recorder;
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));
        execute(QStringLiteral("SELECT @@wsrep_node_name AS node"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("node1")});
        m_cluster.kill(0);
        const QString typed = QStringLiteral("SELECT owner\nFROM accounts\nWHERE id = 2\nORDER BY id");
        {
            const StepBound bound("a statement on a killed node", std::chrono::seconds(30));
            execute(typed);
        }
        QCOMPARE(errorBoxes(recorder).size(), 1);
        QVERIFY2(errorBoxes(recorder).first().details.contains(QStringLiteral("Наступна команда з'єднається знову")),
                 qPrintable(errorBoxes(recorder).first().details));
        QCOMPARE(Form1->Memo1->toPlainText(), typed);

        execute(QStringLiteral("SELECT @@wsrep_node_name AS node"));
        QCOMPARE(errorBoxes(recorder).size(), 1);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("node2")});
    }

    // Runs last: the third node cut off from the others. Both live nodes lose their quorum and
    // are no longer ready for queries, so the start-up fails with each member's reason.
    void nodesNotReadyAreSkipped()
    {
        QString output;
        QVERIFY2(m_cluster.exec(2, QStringLiteral("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"), &output),
                 qPrintable(output));
        // Both live nodes must have seen the split: on a busy machine the isolated one may tell
        // later than the other.
        for (int node = 1; node < 3; ++node) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 20000) {
                m_cluster.exec(node, QStringLiteral("SHOW STATUS LIKE 'wsrep_ready'"), &output);
                if (output.contains(QLatin1String("OFF")))
                    break;
                QThread::msleep(100);
            }
            QVERIFY2(output.contains(QLatin1String("OFF")),
                     qPrintable(QStringLiteral("node %1: %2").arg(node).arg(output)));
        }
        useAlias(m_dir, memberAlias("MYSQL", hosts(3), ports({0, 1, 2})));
        try {
            Application->CreateForm(Form1);
            QFAIL("the main window was made over nodes not ready for queries");
        } catch (const EDBEngineError &failure) {
            const QStringList lines = failure.message().split(u'\n');
            QCOMPARE(lines.size(), 4);
            QVERIFY2(lines.at(1).startsWith(QStringLiteral("127.0.0.1:%1: Can't connect").arg(m_cluster.port(0))),
                     qPrintable(failure.message()));
            for (int node = 1; node < 3; ++node)
                QCOMPARE(lines.at(node + 1), QStringLiteral("127.0.0.1:%1: the Galera node is not ready for queries "
                                                            "(wsrep_ready is not ON)")
                                                 .arg(m_cluster.port(node)));
        }
        QVERIFY(Form1 == nullptr);
    }
};

int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    TestClusterGalera test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cluster_galera.moc"
