// A Spider head over two shards: first rows stream, Ctrl+End reads all, Filter finds what the
// head itself answers, Esc ends a long shard read, and Show all records after an UPDATE text
// changes nothing on any shard.

#include "platform/Database.h"
#include "support/ClusterChecks.h"
#include "support/FormDriving.h"
#include "support/FormFixture.h"

#include <QProgressDialog>
#include <QTemporaryDir>
#include <QtTest>

using engine::EngineError;

namespace {

constexpr int itemCount = 20000;

const QString itemsQuery = QStringLiteral("SELECT name, price\nFROM items\nWHERE 1 = 1\nORDER BY id");

// The shards' own tables; "huge" is a view of a thousand million rows that the shard makes as it
// is read, "big" one of a million.
const QString shardSetUp =
    QStringLiteral("CREATE TABLE items (id int PRIMARY KEY, name varchar(20), price int);\n"
                   "CREATE VIEW huge AS SELECT a.seq * 1000000 + b.seq * 1000 + c.seq AS n\n"
                   "  FROM seq_1_to_1000 a, seq_1_to_1000 b, seq_1_to_1000 c;\n"
                   "CREATE VIEW big AS SELECT a.seq * 1000 + b.seq AS n FROM seq_1_to_1000 a, seq_1_to_1000 b;\n");

}  // namespace

class TestClusterSpider : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    MariaDbServer m_head;
    MariaDbServer m_shards[2];
    std::unique_ptr<LoginAnswerer> m_login;

    // Every shard's rows, as a checksum over all columns.
    QString shardChecksums()
    {
        QStringList sums;
        for (const MariaDbServer &shard : m_shards)
            sums << outsideExec(shard, QStringLiteral("SELECT COUNT(*), SUM(price), SUM(CRC32(name)) FROM items"));
        return sums.join(u'|');
    }
    void execute(const QString &text)
    {
        Form1->Memo1->setPlainText(text);
        clickButton(Form1->Button4);
    }
    void openWindows()
    {
        useAlias(m_dir, m_head.aliasSection(QStringLiteral("ZIV")));
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY2(m_head.start(&error), qPrintable(error));
        for (MariaDbServer &shard : m_shards) {
            QVERIFY2(shard.start(&error), qPrintable(error));
            QCOMPARE(outsideExec(shard, shardSetUp), QString());
        }
        QString setUp = QStringLiteral("INSTALL SONAME 'ha_spider';\n");
        for (int index = 0; index < 2; ++index)
            setUp += QStringLiteral("CREATE SERVER shard%1 FOREIGN DATA WRAPPER mysql OPTIONS (HOST '127.0.0.1', "
                                    "PORT %2, USER 'root', PASSWORD '%3', DATABASE 'kvelorna');\n")
                         .arg(index + 1)
                         .arg(m_shards[index].port())
                         .arg(testPassword());
        setUp += QStringLiteral("CREATE TABLE items (id int PRIMARY KEY, name varchar(20), price int) ENGINE=SPIDER\n"
                                "  COMMENT='wrapper \"mysql\", table \"items\"'\n"
                                "  PARTITION BY HASH (id) (PARTITION p1 COMMENT='srv \"shard1\"', PARTITION p2 "
                                "COMMENT='srv \"shard2\"');\n"
                                "CREATE TABLE huge (n bigint) ENGINE=SPIDER COMMENT='wrapper \"mysql\", table "
                                "\"huge\", srv \"shard1\"';\n"
                                "CREATE TABLE stream (n bigint) ENGINE=SPIDER\n"
                                "  COMMENT='wrapper \"mysql\", table \"big\", srv \"shard1\", quick_mode \"1\"';\n"
                                "INSERT INTO items SELECT seq, CONCAT('item', seq), seq % 97 FROM seq_1_to_%1;\n")
                     .arg(itemCount);
        QCOMPARE(outsideExec(m_head, setUp), QString());
        qInfo("Spider head and two shards started and filled in %lld ms", timer.elapsed());
        // The rows are on the shards, split between them.
        for (const MariaDbServer &shard : m_shards)
            QCOMPARE(outsideExec(shard, QStringLiteral("SELECT COUNT(*) FROM items")), QString::number(itemCount / 2));
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        destroyWindows();
        FreeSession();
    }

    // The first rows of a million come long before the last: they stream from the shard through
    // the head. (A Spider table streams with its quick_mode 1; with the default mode the head
    // gathers a large result before it sends the first row.)
    void firstRowsStream()
    {
        try {
            auto connection = engine::openConnection(
                QStringLiteral("MYSQL"), memberParams(QStringLiteral("127.0.0.1"), QString::number(m_head.port())),
                testPassword().toUtf8());
            const StepBound bound("a million rows through the head", std::chrono::seconds(60));
            QElapsedTimer timer;
            timer.start();
            auto cursor = connection->execute("SELECT n FROM stream", false);
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 100), qint64(100));
            const qint64 firstRowsMs = timer.elapsed();
            while (cursor->fetch(cache, 10000) > 0) {
            }
            const qint64 allRowsMs = timer.elapsed();
            qInfo("first 100 rows after %lld ms, all %lld after %lld ms", firstRowsMs, cache.rowCount(), allRowsMs);
            QCOMPARE(cache.rowCount(), qint64(1000000));
            QVERIFY2(firstRowsMs * 4 < allRowsMs,
                     qPrintable(QStringLiteral("%1 of %2 ms").arg(firstRowsMs).arg(allRowsMs)));
        } catch (const EngineError &error) {
            QFAIL(qPrintable(error.text()));
        }
    }

    // Ctrl+End reads all rows; Filter finds the rows the head itself finds for that condition.
    void ctrlEndAndFilter()
    {
        ScopedBoxRecorder recorder;
        openWindows();
        execute(itemsQuery);
        QVERIFY(recorder.boxes.isEmpty());
        Form1->DBGrid1->setFocus();
        QTest::keyClick(Form1->DBGrid1, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(Form1->DBGrid1->model()->rowCount(), itemCount);
        QCOMPARE(Form1->DBGrid1->currentIndex().row(), itemCount - 1);
        QCOMPARE(Form1->DBGrid1->model()->data(Form1->DBGrid1->currentIndex()).toString(),
                 QStringLiteral("item%1").arg(itemCount));

        Form1->DBGrid1->setSelectedIndex(0);
        answerDialog(Form3, QStringLiteral("item12"));
        clickButton(Form1->Button2);  // Filter
        QVERIFY(recorder.boxes.isEmpty());
        const QString condition = queryText(Form1->Query1).at(2);
        QVERIFY2(condition.contains(QStringLiteral("item12")), qPrintable(condition));
        const QStringList own =
            outsideExec(m_head, QStringLiteral("SELECT name FROM items %1 ORDER BY id").arg(condition)).split(u'\n');
        QVERIFY(own.size() > 10);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), own);
    }

    // Esc while the head reads from a shard (gathering a large result, or waiting for the
    // shard's COUNT): KILL QUERY reaches the head, but the head does not stop before the shard
    // has answered. The program cuts the link after its cancel wait, so the user has control
    // back within a few seconds, with the error box and the typed text kept, and a fresh start
    // works.
    void escEndsLongShardRead_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("the head gathers rows") << QStringLiteral("SELECT n\nFROM huge\nWHERE 1 = 1");
        QTest::newRow("the shard counts") << QStringLiteral("SELECT COUNT(*) AS n\nFROM huge\nWHERE n % 7 = 3");
    }
    void escEndsLongShardRead()
    {
        QFETCH(QString, typed);
        ScopedBoxRecorder recorder;
        openWindows();
        EscWhenRunning esc;
        {
            const StepBound bound("a long shard read cancelled", std::chrono::seconds(60));
            execute(typed);
        }
        esc.stop();
        QVERIFY(esc.wasWindowShown());
        qInfo("control back %lld ms after Esc", esc.msSinceEsc());
        QVERIFY2(esc.msSinceEsc() < 8000, qPrintable(QString::number(esc.msSinceEsc())));
        QVERIFY(!Form1->Query1->Active());
        QCOMPARE(Form1->Memo1->toPlainText(), typed);
        // The cut link is the error box, not a silent reconnect.
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes.first().text, errorBoxText);
        QVERIFY2(recorder.boxes.first().details.contains(QStringLiteral("lost")),
                 qPrintable(recorder.boxes.first().details));
        destroyWindows();
        FreeSession();
        openWindows();
        execute(QStringLiteral("SELECT COUNT(*) AS n\nFROM items"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QString::number(itemCount)});
    }

    // Show all records runs the text again in read-only mode: an UPDATE never leaves the head
    // (the shards would not refuse it, as the head does not pass its read-only transaction on).
    void showAllAfterUpdateChangesNoShard()
    {
        const QString before = shardChecksums();
        QVERIFY2(!before.contains(QLatin1String("FAILED")), qPrintable(before));
        ScopedBoxRecorder recorder;
        openWindows();
        Form1->Memo1->setPlainText(QStringLiteral("UPDATE items\nSET price = price + 1\nWHERE nosuchcolumn = 1"));
        clickButton(Form1->Button4);  // Execute: the server refuses the column
        QCOMPARE(recorder.boxes.size(), 1);
        clickButton(Form1->Button5);  // Show all records: the same text without its condition
        QCOMPARE(recorder.boxes.size(), 2);
        for (const RecordedBox &box : std::as_const(recorder.boxes))
            QCOMPARE(box.text, errorBoxText);
        QVERIFY2(recorder.boxes.last().details.contains(QStringLiteral("read-only")),
                 qPrintable(recorder.boxes.last().details));
        QCOMPARE(shardChecksums(), before);
    }
};

int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    TestClusterSpider test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cluster_spider.moc"
