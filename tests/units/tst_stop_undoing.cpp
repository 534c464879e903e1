// Esc on a long MariaDB UPDATE under the real main window: the server takes the kill and undoes
// what the statement changed, which takes a while. That server is working as asked, so the
// program waits for it and says so instead of cutting the link; the command ends cancelled, the
// table is as before, and the session stays (the next statement runs on the same thread). Esc
// pressed again while the server undoes cuts the link: the user need not wait, and the next
// command connects again.

#include "units/StopFixture.h"

#include <QtTest>

namespace {

constexpr auto stepHang = std::chrono::seconds(120);

// A million rows under two secondary indexes: here the UPDATE runs for half a minute, and stopped
// after 8 s its undoing takes 6 to 7 s (4 to 5 s when stopped after 4 to 5 s), well past the 3 s
// after which a server that does not obey a stop is cut.
const QString bigTable =
    QStringLiteral("DROP TABLE IF EXISTS big;\n"
                   "CREATE TABLE big (id int PRIMARY KEY, s varchar(200) NOT NULL, t varchar(200) NOT NULL,\n"
                   "                  INDEX (s), INDEX (t)) ENGINE = InnoDB;\n"
                   "INSERT INTO big SELECT seq, concat(repeat('a', 30), seq), concat(seq, repeat('b', 30))\n"
                   "FROM seq_1_to_1000000;\n");
const QString bigUpdate = QStringLiteral("UPDATE big SET s = concat(s, 'x'), t = concat(t, 'y')");
constexpr int escAfterMs = 8000;
const QString undoingText = QStringLiteral("Сервер скасовує зміни запиту");

}  // namespace

class TestStopUndoing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;

    // What the server does with the big UPDATE now: "Query:Rollback" while it undoes it.
    QString updateOnServer() const
    {
        return outsideExec(m_mariaDb, QStringLiteral("SELECT concat_ws(':', command, state) FROM "
                                                     "information_schema.processlist WHERE info LIKE 'UPDATE big%';"));
    }

    void openWindows()
    {
        useAlias(m_dir, m_mariaDb.aliasSection(QStringLiteral("ZIV")));
        openRecordedWindows(m_recorder);
    }

    QString threadId()
    {
        executeStatement(QStringLiteral("SELECT CONNECTION_ID()"), -1, stepHang);
        return gridColumn(Form1->DBGrid1, 0).value(0);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
        const QString failure = outsideExec(m_mariaDb, bigTable);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        if (Form1) {
            destroyWindows();
            FreeSession();
        }
        m_recorder.uninstall();
    }

    void serverUndoingTheStatementIsWaitedFor()
    {
        openWindows();
        if (QTest::currentTestFailed())
            return;
        const QString before = threadId();
        QVERIFY(before.toInt() > 0);

        m_recorder.boxes.clear();
        const ExecuteRecord run = executeStatement(bigUpdate, escAfterMs, stepHang);
        const QString serverSide = updateOnServer();  // when the command ended
        QCoreApplication::processEvents();

        // Not cut: the command ended cancelled, as a cancel does, after the server undid it.
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(QStringLiteral("%1; %2; the server's side then: «%3»")
                                                            .arg(m_recorder.describe(), run.describe(), serverSide)));
        QVERIFY2(run.showed(undoingText), qPrintable(run.describe()));
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QCOMPARE(Form1->Memo1->toPlainText(), bigUpdate);
        QCOMPARE(outsideExec(m_mariaDb, QStringLiteral("SELECT s, t FROM big WHERE id IN (1, 1000000) ORDER BY id;")),
                 QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1\t1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
                                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1000000\t1000000bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
        QCOMPARE(updateOnServer(), QString());

        // The session is the same one.
        QCOMPARE(threadId(), before);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
    }

    void escAgainWhileUndoingCuts()
    {
        openWindows();
        if (QTest::currentTestFailed())
            return;
        const QString before = threadId();
        QVERIFY(before.toInt() > 0);

        const ExecuteRecord run = executeStatement(bigUpdate, escAfterMs, stepHang, undoingText);
        const QString serverSide = updateOnServer();
        QVERIFY2(run.escAgainAtMs >= 0,
                 qPrintable(QStringLiteral("%1; %2").arg(run.describe(), m_recorder.describe())));
        // The command ended while the server still undoes: it did not wait for it.
        QVERIFY2(serverSide == QStringLiteral("Query:Rollback"),
                 qPrintable(serverSide + QStringLiteral("; ") + run.describe()));
        QCOMPARE(Form1->Memo1->toPlainText(), bigUpdate);

        // The next command connects again, with the credentials kept.
        m_recorder.boxes.clear();
        const int logins = m_login->answered();
        const QString after = threadId();
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY2(after.toInt() > 0 && after != before, qPrintable(after));
        QCOMPARE(m_login->answered(), logins);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestStopUndoing)

#include "tst_stop_undoing.moc"
