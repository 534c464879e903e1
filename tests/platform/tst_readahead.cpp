// Reading a result ahead, and what a long result leaves behind: a server's result of just the
// rows read ahead is read to its end (its statement finishes), and a grid that showed a long
// result shows the next one with its indicator column as before. Rows read as the grid asks for
// them are counted in the small window while they come. A long read tells the grid of its rows
// seldom past its first million.

#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"
#include "support/GridFixture.h"
#include "support/Servers.h"

#include <QFile>
#include <QHeaderView>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// The rows of the servers' table, and the most rows read ahead in the first case.
constexpr qint64 serverRows = 3000;

}  // namespace

class ReadAheadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void resultOfJustTheLimitIsReadToItsEnd_data();
    void resultOfJustTheLimitIsReadToItsEnd();
    void indicatorColumnAfterLongResult();
    void rowsAskedForAreCountedAsTheyCome();
    void longReadIsToldSeldom_data();
    void longReadIsToldSeldom();

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
};

void ReadAheadTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_postgres.exec(QStringLiteral("CREATE TABLE t(id integer, label text);"
                                            "INSERT INTO t SELECT i, 'row ' || i FROM generate_series(1, %1) AS i;"
                                            "ALTER TABLE t OWNER TO root;")
                                 .arg(serverRows),
                             &error),
             qPrintable(error));
    QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    QVERIFY2(m_mariaDb.exec(QStringLiteral("CREATE TABLE t(id integer, label text);"
                                           "INSERT INTO t SELECT seq, concat('row ', seq) FROM seq_1_to_%1;")
                                .arg(serverRows),
                            &error),
             qPrintable(error));
    const QString path = m_dir.filePath(QStringLiteral("long.db"));
    QVERIFY(makeEmptyDatabase(path));
    QVERIFY(useAlias(m_dir, threeDatabaseAliases(m_postgres, m_mariaDb, QStringLiteral("LOCAL"), path)));
}

void ReadAheadTest::cleanup()
{
    TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
}

void ReadAheadTest::cleanupTestCase()
{
    FreeSession();
}

void ReadAheadTest::resultOfJustTheLimitIsReadToItsEnd_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("PostgreSQL") << QStringLiteral("PostgreSQL");
    QTest::newRow("MariaDB") << QStringLiteral("MariaDB");
}

void ReadAheadTest::resultOfJustTheLimitIsReadToItsEnd()
{
    // A server's client library tells of a result's end only when a row more is asked for: the
    // reading ahead that stopped at its limit left the statement running, though every row had
    // come. One row past the limit tells.
    QFETCH(QString, server);
    AliasWindow window = makeAliasWindow(server, {QStringLiteral("PASSWORD=") + testPassword()});
    QVERIFY(window.database->Connected());

    struct Case
    {
        qint64 limit;
        bool isAllRead;
    };
    // Just the result's rows; a row fewer (the result goes on past the limit).
    for (const Case &limitCase : {Case{serverRows, true}, Case{serverRows - 1, false}}) {
        TQuery::setReadAheadLimits(limitCase.limit, TQuery::defaultReadAheadBytes);
        window.query->SQL().assign({"SELECT id, label FROM t ORDER BY id"});
        window.query->Open();
        QVERIFY(window.query->isReadingAhead());
        QTRY_VERIFY_WITH_TIMEOUT(!window.query->isReadingAhead(), 10000);
        QCOMPARE(window.query->isAllFetched(), limitCase.isAllRead);
        const qint64 rows = window.query->rows().rowCount();
        QVERIFY(rows >= limitCase.limit && rows <= limitCase.limit + 1);
        QCOMPARE(window.grid->model()->rowCount(), rows);
        if (limitCase.isAllRead) {
            QCOMPARE(window.grid->model()->data(window.grid->model()->index(int(rows) - 1, 1)).toString(),
                     QStringLiteral("row %1").arg(serverRows));
        } else {
            // The rest comes as the grid asks for it.
            window.grid->fetchAllAndGoToLast();
            QCOMPARE(window.query->rows().rowCount(), serverRows);
            QVERIFY(window.query->isAllFetched());
        }
        window.query->Close();
    }
}

void ReadAheadTest::indicatorColumnAfterLongResult()
{
    // The header of a long result's rows is given up when they go (it keeps room for every row
    // it was told of): the next result has its narrow indicator column, its rows one line high,
    // the mark on the current row, the clicks on it, as the first one had.
    AliasWindow window = makeAliasWindow(QStringLiteral("LOCAL"), {});
    QVERIFY(QTest::qWaitForWindowExposed(window.form.get()));
    const QHeaderView *first = window.grid->verticalHeader();
    const int width = first->width();
    const int rowHeight = first->defaultSectionSize();
    const QRect headerPlace = first->geometry();
    const int viewportLeft = window.grid->viewport()->geometry().left();
    QVERIFY(width < 30);

    window.query->SQL().assign({"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 250000)",
                                "SELECT x, 'row ' || x FROM n"});
    window.query->Open();
    QVERIFY(window.query->fetchAll());
    QCOMPARE(window.grid->model()->rowCount(), 250000);
    window.query->Close();
    QTRY_VERIFY(window.grid->verticalHeader() != first);

    window.query->SQL().assign({"SELECT 1, 'one' UNION ALL SELECT 2, 'two' UNION ALL SELECT 3, 'three'"});
    window.query->Open();
    QTRY_COMPARE(window.grid->verticalHeader()->count(), 3);
    const QHeaderView *header = window.grid->verticalHeader();
    QVERIFY(header->isVisible());
    QCOMPARE(header->width(), width);
    QCOMPARE(header->geometry().left(), headerPlace.left());
    QCOMPARE(header->geometry().top(), headerPlace.top());
    QCOMPARE(window.grid->viewport()->geometry().left(), viewportLeft);
    QCOMPARE(header->sectionSize(2), rowHeight);
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Fixed);
    QVERIFY(header->sectionsClickable());
    window.grid->setCurrentIndex(window.grid->model()->index(2, 1));
    QCOMPARE(window.grid->model()->headerData(2, Qt::Vertical, Qt::DisplayRole).toString(), QStringLiteral("\u25B6"));
    QCOMPARE(window.grid->model()->headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString());
    QCOMPARE(window.grid->rowAt(header->sectionViewportPosition(2) + 1), 2);
}

void ReadAheadTest::rowsAskedForAreCountedAsTheyCome()
{
    // Nothing is read ahead past the first rows: the grid asks for the rest. A server-side sleep
    // in the middle of them keeps that reading going while the small window counts the rows that
    // have come, which the connection's thread is still adding to. The server sends its rows in
    // blocks of a few kilobytes: rows of a kilobyte each get to the program before the sleep.
    TQuery::setReadAheadLimits(256, TQuery::defaultReadAheadBytes);
    AliasWindow window = makeAliasWindow(QStringLiteral("PostgreSQL"), {QStringLiteral("PASSWORD=") + testPassword()});
    window.query->SQL().assign(
        {"SELECT i, repeat('x', 1000) AS filler, CASE WHEN i = 700 THEN pg_sleep(2) END AS pause",
         "FROM generate_series(1, 1000) AS i"});
    window.query->Open();
    QVERIFY(!window.query->isReadingAhead());
    QCOMPARE(window.query->rows().rowCount(), 256);

    QString shown;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (const auto *running = window.form->findChild<QProgressDialog *>(QStringLiteral("runningWindow")))
            shown = running->labelText();
    });
    probe.start();
    QCOMPARE(window.query->fetchMore(512), 512);
    probe.stop();
    QCOMPARE(window.query->rows().rowCount(), 768);

    // The rows before the sleep were counted while it lasted.
    const QRegularExpressionMatch count = QRegularExpression(QStringLiteral("^Отримано рядків: (\\d+) ")).match(shown);
    QVERIFY2(count.hasMatch(), qPrintable(shown));
    QVERIFY2(count.captured(1).toLongLong() > 256 && count.captured(1).toLongLong() <= 768, qPrintable(shown));
    window.query->Close();
}

void ReadAheadTest::longReadIsToldSeldom_data()
{
    QTest::addColumn<bool>("isCtrlEnd");
    QTest::newRow("Ctrl+End") << true;
    QTest::newRow("read ahead") << false;
}

void ReadAheadTest::longReadIsToldSeldom()
{
    // Each time the grid is told of rows its row header walks all it knows of. Past a million
    // rows the rest of a read that Ctrl+End waits for is told at its end; a read nothing waits
    // for (here read ahead past the usual million) is told once its rows have doubled. Either
    // way every row is told at the end, however slowly the rows come: server-side sleeps make
    // the reading past the million last many times the quarter of a second after which rows
    // would otherwise be told. The rows are enough that, read ahead, the telling that crosses the
    // million (at most two million, by doubling) is followed by another before the end.
    QFETCH(bool, isCtrlEnd);
    constexpr int total = 4'200'000;
    if (!isCtrlEnd)
        TQuery::setReadAheadLimits(total, TQuery::defaultReadAheadBytes);
    AliasWindow window = makeAliasWindow(QStringLiteral("PostgreSQL"), {QStringLiteral("PASSWORD=") + testPassword()});
    QVERIFY(QTest::qWaitForWindowExposed(window.form.get()));
    window.query->SQL().assign({"SELECT i, CASE WHEN i > 1000000 AND i % 200000 = 0 THEN pg_sleep(0.3) END AS pause",
                                "FROM generate_series(1, " + std::to_string(total) + ") AS i"});
    QList<QPair<int, int>> told;  // each insertion's first and last row
    QObject::connect(window.grid->model(), &QAbstractItemModel::rowsInserted, window.form.get(),
                     [&told](const QModelIndex &, int first, int last) {
                         told.append({first, last});
                     });
    window.query->Open();
    if (isCtrlEnd) {
        window.grid->setFocus();
        QTest::keyClick(window.grid, Qt::Key_End, Qt::ControlModifier);  // reads the rest, then the last row
        QCOMPARE(window.grid->currentIndex().row(), total - 1);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!window.query->isReadingAhead(), 120000);
    }

    QVERIFY(window.query->isAllFetched());
    QCOMPARE(window.query->rows().rowCount(), total);
    QCOMPARE(window.grid->model()->rowCount(), total);
    QVERIFY(!told.isEmpty());
    QCOMPARE(told.last().second, total - 1);
    bool isToldWhileReading = false;
    for (qsizetype at = 0; at + 1 < told.size(); ++at) {
        const auto [first, last] = told[at];
        const QString rows = QStringLiteral("rows %1 to %2 told before the end").arg(first).arg(last);
        if (first >= 1'000'000)
            QVERIFY2(!isCtrlEnd && last + 1 >= 2 * first, qPrintable(rows));
        isToldWhileReading = isToldWhileReading || first >= 1'000'000;
    }
    // Read ahead, rows past the million are told before the end; with Ctrl+End only at it.
    QCOMPARE(isToldWhileReading, !isCtrlEnd);
    window.query->Close();
}

QTEST_MAIN(ReadAheadTest)
#include "tst_readahead.moc"
