// The grid sorted by a click on a column's title: the order of each kind of value, NULLs, ties
// in the statement's order, the third click; the current cell staying with its row; a result
// read to its end first, Esc and the memory budget leaving it unsorted; a reopen forgetting the
// order; the copies in the order shown.

#include "platform/DBGrid.h"
#include "platform/GridExport.h"
#include "platform/Query.h"
#include "support/GridFixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QTest>

class GridSortTest : public QObject, protected GridFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void order_data();
    void order();
    void titleClickedWithTheMouse();
    void currentCellStaysWithItsRow();
    void unreadRestIsReadFirst();
    void escLeavesTheStatementsOrder();
    void memoryStopLeavesTheStatementsOrder();
    void reopenForgetsTheOrder();
    void copiesFollowTheOrderShown();

private:
    // The first column's values, top to bottom.
    QStringList firstColumn() const;
    void clickTitle(int column, int times = 1);
};

void GridSortTest::initTestCase()
{
    // Text by the Ukrainian collation: ґ after г, є after е, ї after і, Cyrillic before Latin.
    QLocale::setDefault(QLocale(QLocale::Ukrainian, QLocale::Ukraine));
    const QString path = useSqliteDatabase(QStringLiteral("sort.db"));
    QVERIFY(!path.isEmpty());
    fillSqliteDatabase(path,
                       "CREATE TABLE n (id INTEGER, i INTEGER, r REAL, v NUMERIC);"
                       "INSERT INTO n VALUES (1, 10, 2.5, 1), (2, -3, -0.5, 2), (3, NULL, NULL, NULL),"
                       " (4, 2, 10.25, 'abc'), (5, -20, -10, 3), (6, 9223372036854775807, 1e300, NULL),"
                       " (7, 9223372036854775806, -1e-300, 0);"
                       "CREATE TABLE w (id INTEGER, word TEXT);"
                       "INSERT INTO w VALUES (1, 'яблуко'), (2, 'Ґанок'), (3, 'ганок'), (4, 'їжак'), (5, NULL),"
                       " (6, 'іній'), (7, 'Єва'), (8, 'ева'), (9, 'abc'), (10, ''), (11, 'ж');"
                       "CREATE TABLE b (id INTEGER, bytes BLOB);"
                       "INSERT INTO b VALUES (1, X'FF'), (2, X'0001'), (3, NULL), (4, X''), (5, X'00'), (6, X'7F');"
                       "CREATE TABLE ties (id INTEGER, k INTEGER, t TEXT);"
                       "INSERT INTO ties VALUES (1, 2, 'b'), (2, 1, 'a'), (3, 2, 'b'), (4, NULL, NULL),"
                       " (5, 1, 'a'), (6, 2, 'b'), (7, NULL, NULL);"
                       "CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER);"
                       "INSERT INTO big WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                       "WHERE x < 20000) SELECT x, (x * 7919) % 20011 FROM n;");
}

void GridSortTest::init()
{
    openForm(GridLoads::Last);
}

void GridSortTest::cleanup()
{
    TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
    qunsetenv("KVELORNA_MEMORY_BUDGET");
    closeForm();
}

void GridSortTest::cleanupTestCase()
{
    FreeSession();
}

QStringList GridSortTest::firstColumn() const
{
    QStringList values;
    const QAbstractItemModel *model = m_grid->model();
    for (int row = 0; row < model->rowCount(); ++row)
        values << model->data(model->index(row, 0)).toString();
    return values;
}

void GridSortTest::clickTitle(int column, int times)
{
    for (int click = 0; click < times; ++click)
        m_grid->sortByTitle(column);
}

void GridSortTest::order_data()
{
    QTest::addColumn<QString>("statement");  // the first column is the rows' id
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("ids");  // top to bottom

    const auto ids = [](const char *list) { return QString::fromLatin1(list).split(QLatin1Char(' ')); };
    const QString numbers = QStringLiteral("SELECT id, i, r, v, i + 0 FROM n ORDER BY id");
    // Integers, with two near the top of a 64-bit integer that a double does not tell apart.
    QTest::newRow("integers up") << numbers << 1 << 1 << ids("3 5 2 4 1 7 6");
    QTest::newRow("integers down") << numbers << 1 << 2 << ids("6 7 1 4 2 5 3");
    QTest::newRow("integers, third click") << numbers << 1 << 3 << ids("1 2 3 4 5 6 7");
    QTest::newRow("reals up") << numbers << 2 << 1 << ids("3 5 2 7 1 4 6");
    QTest::newRow("reals down") << numbers << 2 << 2 << ids("6 4 1 7 2 5 3");
    // A number column holding a text (SQLite keeps what it is given): after the numbers.
    QTest::newRow("a text among numbers") << numbers << 3 << 1 << ids("3 6 7 1 2 5 4");
    // An expression has no declared type: its values are all numbers, so numbers they are.
    QTest::newRow("expression of numbers") << numbers << 4 << 1 << ids("3 5 2 4 1 7 6");

    const QString words = QStringLiteral("SELECT id, word FROM w ORDER BY id");
    QTest::newRow("Cyrillic up") << words << 1 << 1 << ids("5 10 3 2 8 7 11 6 4 1 9");
    QTest::newRow("Cyrillic down") << words << 1 << 2 << ids("9 1 4 6 11 7 8 2 3 10 5");
    // Text in an expression: as text.
    QTest::newRow("expression of text") << QStringLiteral("SELECT id, word || '' FROM w ORDER BY id") << 1 << 1
                                        << ids("5 10 3 2 8 7 11 6 4 1 9");

    const QString bytes = QStringLiteral("SELECT id, bytes FROM b ORDER BY id");
    QTest::newRow("bytes up") << bytes << 1 << 1 << ids("3 4 5 2 6 1");
    QTest::newRow("bytes down") << bytes << 1 << 2 << ids("1 6 2 5 4 3");

    // Equal values keep the statement's order both ways; NULLs first going up, last going down.
    const QString ties = QStringLiteral("SELECT id, k, t FROM ties ORDER BY id");
    QTest::newRow("tied numbers up") << ties << 1 << 1 << ids("4 7 2 5 1 3 6");
    QTest::newRow("tied numbers down") << ties << 1 << 2 << ids("1 3 6 2 5 4 7");
    QTest::newRow("tied text up") << ties << 2 << 1 << ids("4 7 2 5 1 3 6");
    QTest::newRow("tied text down") << ties << 2 << 2 << ids("1 3 6 2 5 4 7");
    QTest::newRow("tied, third click") << ties << 2 << 3 << ids("1 2 3 4 5 6 7");
}

void GridSortTest::order()
{
    QFETCH(QString, statement);
    QFETCH(int, column);
    QFETCH(int, clicks);
    QFETCH(QStringList, ids);
    run(statement);
    clickTitle(column, clicks);
    QCOMPARE(firstColumn(), ids);

    // The arrow: up, down, none.
    const QHeaderView *titles = m_grid->horizontalHeader();
    const int step = (clicks - 1) % 3;
    QCOMPARE(titles->isSortIndicatorShown(), step < 2);
    if (step < 2) {
        QCOMPARE(titles->sortIndicatorSection(), column);
        QCOMPARE(titles->sortIndicatorOrder(), step == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
}

void GridSortTest::titleClickedWithTheMouse()
{
    run(QStringLiteral("SELECT id, word FROM w ORDER BY id"));
    QHeaderView *titles = m_grid->horizontalHeader();
    const QPoint second(titles->sectionViewportPosition(1) + titles->sectionSize(1) / 2, titles->height() / 2);
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, second);
    QCOMPARE(firstColumn().first(), QStringLiteral("5"));
    QVERIFY(titles->isSortIndicatorShown());
    QCOMPARE(titles->sortIndicatorSection(), 1);
    QCOMPARE(titles->sortIndicatorOrder(), Qt::AscendingOrder);
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, second);
    QCOMPARE(titles->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(firstColumn().first(), QStringLiteral("9"));
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, second);
    QVERIFY(!titles->isSortIndicatorShown());
    QCOMPARE(firstColumn().first(), QStringLiteral("1"));
}

void GridSortTest::currentCellStaysWithItsRow()
{
    run(QStringLiteral("SELECT id, word, id * 10 FROM w ORDER BY id"));
    const QAbstractItemModel *model = m_grid->model();
    m_grid->setCurrentIndex(model->index(0, 2));  // id 1, 'яблуко'
    for (int click = 1; click <= 3; ++click) {
        m_grid->sortByTitle(1);
        const QModelIndex current = m_grid->currentIndex();
        QCOMPARE(current.column(), 2);
        QCOMPARE(model->data(current).toString(), QStringLiteral("10"));
        QCOMPARE(model->data(model->index(current.row(), 1)).toString(), QStringLiteral("яблуко"));
        QCOMPARE(model->headerData(current.row(), Qt::Vertical, Qt::DisplayRole).toString(),
                 DBGridModel::currentRecordMark());
        // Search and Filter take the current column's field.
        QCOMPARE(m_grid->SelectedIndex(), 2);
    }
    QCOMPARE(m_grid->currentIndex().row(), 0);
}

void GridSortTest::unreadRestIsReadFirst()
{
    TQuery::setReadAheadLimits(0, 0);
    run(QStringLiteral("SELECT k, id FROM big"));
    QVERIFY(!m_query->isAllFetched());
    m_grid->sortByTitle(0);
    QVERIFY(m_query->isAllFetched());
    const QAbstractItemModel *model = m_grid->model();
    QCOMPARE(model->rowCount(), 20000);
    // k is id × 7919 modulo a prime above 20000: no two alike, so going up each is above the
    // one before.
    for (int row = 1; row < model->rowCount(); ++row)
        QVERIFY(model->data(model->index(row - 1, 0)).toInt() < model->data(model->index(row, 0)).toInt());
}

void GridSortTest::escLeavesTheStatementsOrder()
{
    run({QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"),
         QStringLiteral("SELECT -x FROM n")});
    QVERIFY(escOnceProgressShows([&] { m_grid->sortByTitle(0); }, [&] { m_query->Close(); }));
    QVERIFY(m_query->Active());
    QVERIFY(!m_query->isAllFetched());
    QCOMPARE(m_grid->model()->data(m_grid->model()->index(0, 0)).toString(), QStringLiteral("-1"));
    QVERIFY(!m_grid->horizontalHeader()->isSortIndicatorShown());
}

void GridSortTest::memoryStopLeavesTheStatementsOrder()
{
    TQuery::setReadAheadLimits(0, 0);
    qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(1 << 20));
    run({QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"),
         QStringLiteral("SELECT -x, 'some text to fill the cache' FROM n")});
    m_grid->sortByTitle(0);
    QVERIFY(m_query->Active());
    QVERIFY(m_query->rows().rowCount() > 1000);
    QCOMPARE(m_grid->model()->data(m_grid->model()->index(0, 0)).toString(), QStringLiteral("-1"));
    QVERIFY(!m_grid->horizontalHeader()->isSortIndicatorShown());

    // Rows all read, but too many for the sort's keys within the budget: left as they are too.
    qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(1 << 20));
    run(QStringLiteral("SELECT k, id FROM big"));
    QVERIFY(m_query->fetchAll());
    qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(1000));
    m_grid->sortByTitle(0);
    QCOMPARE(m_grid->model()->data(m_grid->model()->index(0, 1)).toString(), QStringLiteral("1"));
    QVERIFY(!m_grid->horizontalHeader()->isSortIndicatorShown());
}

void GridSortTest::reopenForgetsTheOrder()
{
    run(QStringLiteral("SELECT id, word FROM w ORDER BY id"));
    m_grid->setCurrentIndex(m_grid->model()->index(3, 1));
    m_grid->sortByTitle(1);
    QVERIFY(m_grid->horizontalHeader()->isSortIndicatorShown());
    m_query->Close();
    m_query->Open();
    QCOMPARE(firstColumn().first(), QStringLiteral("1"));
    QVERIFY(!m_grid->horizontalHeader()->isSortIndicatorShown());
    QCOMPARE(m_grid->SelectedIndex(), 0);
    // And the next click starts going up again.
    m_grid->sortByTitle(1);
    QCOMPARE(firstColumn().first(), QStringLiteral("5"));
}

void GridSortTest::copiesFollowTheOrderShown()
{
    run(QStringLiteral("SELECT id, k FROM ties ORDER BY id"));
    m_grid->sortByTitle(1);
    m_grid->sortByTitle(1);  // going down: 1 3 6 2 5 4 7
    gridexport::copyAllWithTitles(*m_grid);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("id\tk\n1\t2\n3\t2\n6\t2\n2\t1\n5\t1\n4\t\n7\t\n"));
    m_grid->setCurrentIndex(m_grid->model()->index(3, 0));
    gridexport::copyCell(*m_grid);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("2"));
    gridexport::copyRow(*m_grid);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("2\t1"));

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sorted.csv"));
    gridexport::setSaveFileNameHook([&file](QWidget *, const QString &) { return file; });
    gridexport::saveAsCsv(*m_grid);
    gridexport::setSaveFileNameHook({});
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("id,k\r\n1,2\r\n3,2\r\n6,2\r\n2,1\r\n5,1\r\n4,\r\n7,\r\n"));
}

QTEST_MAIN(GridSortTest)
#include "tst_gridsort.moc"
