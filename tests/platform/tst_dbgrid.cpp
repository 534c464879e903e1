// The grid following its query: blank while closed, the result's columns when open, the first
// column current after every reopen, read-only, and rows fetched only as far as they are shown.

#include "engine/DriverTable.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"
#include "support/GridFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProgressDialog>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

constexpr int bigRowCount = 100000;

}  // namespace

class DBGridTest : public QObject, protected GridFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void states_data();
    void states();
    void indicatorMarksCurrentRow();
    void firstColumnAfterReopen();
    void readOnly();
    void fetchOnDemand();
    void readAheadLetsGoOfTheDatabase();
    void fetchAllStopsAtTheMemoryBudget();
    void escStopsFetchingAll();
    void paintsAsStandardCells();
    void refitsColumnsAfterReopen();
};

void DBGridTest::initTestCase()
{
    const QString path = useSqliteDatabase(QStringLiteral("grid.db"));
    QVERIFY(!path.isEmpty());
    fillSqliteDatabase(path, "CREATE TABLE t (id INTEGER, name TEXT, note TEXT);"
                             "INSERT INTO t VALUES (1, 'one', 'перший'), (2, 'two', NULL), (3, 'three', '');"
                             "CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT);"
                             "INSERT INTO big WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                             "WHERE x < 100000) SELECT x, 'row ' || x FROM n;");
}

void DBGridTest::init()
{
    // The grid loads before the data source knows its query: it follows it all the same.
    openForm(GridLoads::First);
}

void DBGridTest::cleanup()
{
    TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
    closeForm();
}

void DBGridTest::cleanupTestCase()
{
    FreeSession();
}

void DBGridTest::states_data()
{
    QTest::addColumn<QStringList>("lines");  // empty: the query stays closed
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("secondColumn");  // the cells, top to bottom

    QTest::newRow("closed") << QStringList() << QStringList{""} << 1 << QStringList();
    QTest::newRow("rows") << QStringList{"SELECT id, note, name", "FROM t", "ORDER BY id"}
                          << QStringList{"id", "note", "name"} << 3 << QStringList{"перший", "", ""};
    QTest::newRow("no rows") << QStringList{"SELECT id, name", "FROM t", "WHERE id < 0"} << QStringList{"id", "name"}
                             << 1 << QStringList{""};
}

void DBGridTest::states()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, titles);
    QFETCH(int, rows);
    QFETCH(QStringList, secondColumn);
    if (!lines.isEmpty())
        run(lines);
    QAbstractItemModel *model = m_grid->model();

    QStringList shownTitles;
    for (int column = 0; column < model->columnCount(); ++column)
        shownTitles.append(model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    QCOMPARE(shownTitles, titles);
    QCOMPARE(model->rowCount(), rows);
    for (int row = 0; row < secondColumn.size(); ++row)
        QCOMPARE(model->data(model->index(row, 1)).toString(), secondColumn[row]);
    const int blankColumnWidth = m_grid->horizontalHeader()->defaultSectionSize();
    if (lines.isEmpty()) {
        QCOMPARE(m_grid->columnWidth(0), blankColumnWidth);
        QCOMPARE(model->data(model->index(0, 0)).toString(), QString());
        QVERIFY(!m_grid->SelectedField());
    } else {
        QCOMPARE(m_grid->SelectedField()->FieldName(), titles.first());
    }

    // Closing blanks the grid again, whatever it showed.
    m_query->Close();
    QCOMPARE(model->columnCount(), 1);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString());
    QCOMPARE(m_grid->columnWidth(0), blankColumnWidth);
    QVERIFY(!m_grid->SelectedField());
}

void DBGridTest::indicatorMarksCurrentRow()
{
    run({QStringLiteral("SELECT id, name FROM t ORDER BY id")});
    QAbstractItemModel *model = m_grid->model();
    const auto mark = [model](int row) { return model->headerData(row, Qt::Vertical, Qt::DisplayRole).toString(); };
    QVERIFY(!mark(0).isEmpty());
    QVERIFY(mark(1).isEmpty());

    m_grid->setCurrentIndex(model->index(2, 1));
    QVERIFY(mark(0).isEmpty());
    QVERIFY(!mark(2).isEmpty());
    QVERIFY(m_grid->verticalHeader()->width() < 30);  // the indicator column is narrow
}

void DBGridTest::firstColumnAfterReopen()
{
    const QStringList lines{QStringLiteral("SELECT id, name, note FROM t ORDER BY id")};
    run(lines);
    QAbstractItemModel *model = m_grid->model();
    m_grid->setCurrentIndex(model->index(1, 2));
    QCOMPARE(m_grid->SelectedIndex(), 2);
    QCOMPARE(m_grid->SelectedField()->FieldName(), QStringLiteral("note"));

    // A column dragged to the front keeps its field.
    m_grid->horizontalHeader()->moveSection(2, 0);
    QCOMPARE(m_grid->horizontalHeader()->logicalIndexAt(1), 2);
    m_grid->setCurrentIndex(model->index(0, m_grid->horizontalHeader()->logicalIndex(0)));
    QCOMPARE(m_grid->SelectedField()->FieldName(), QStringLiteral("note"));

    m_query->Close();
    QCOMPARE(m_grid->SelectedIndex(), 0);
    m_query->Open();
    QCOMPARE(m_grid->currentIndex().row(), 0);
    QCOMPARE(m_grid->SelectedIndex(), 0);
    QCOMPARE(m_grid->SelectedField()->FieldName(), QStringLiteral("id"));
    // The columns are built anew, in the result's order.
    QCOMPARE(m_grid->horizontalHeader()->logicalIndex(0), 0);

    // A command that only changes the text and reopens gets the same.
    m_grid->setSelectedIndex(1);
    QCOMPARE(m_grid->SelectedField()->FieldName(), QStringLiteral("name"));
    m_query->SQL().set(0, "SELECT note, name FROM t ORDER BY id");
    m_query->Open();
    QCOMPARE(m_grid->SelectedField()->FieldName(), QStringLiteral("note"));
}

void DBGridTest::readOnly()
{
    run({QStringLiteral("SELECT id, name FROM t ORDER BY id")});
    QAbstractItemModel *model = m_grid->model();
    const QModelIndex cell = model->index(0, 1);
    QVERIFY(!(model->flags(cell) & Qt::ItemIsEditable));
    QVERIFY(!model->setData(cell, QStringLiteral("changed")));

    m_grid->setFocus();
    m_grid->setCurrentIndex(cell);
    for (Qt::Key key : {Qt::Key_F2, Qt::Key_X, Qt::Key_Return, Qt::Key_Delete})
        QTest::keyClick(m_grid, key);
    QTest::mouseDClick(m_grid->viewport(), Qt::LeftButton, {}, m_grid->visualRect(cell).center());
    QVERIFY(m_grid->viewport()->findChildren<QWidget *>().isEmpty());  // no cell editor came up
    QCOMPARE(model->data(cell).toString(), QStringLiteral("one"));
}

void DBGridTest::fetchOnDemand()
{
    TQuery::setReadAheadLimits(0, 0);  // a result larger than what is read ahead
    run({QStringLiteral("SELECT id, label"), QStringLiteral("FROM big"), QStringLiteral("ORDER BY id")});
    QCoreApplication::processEvents();
    QAbstractItemModel *model = m_grid->model();
    const qint64 afterOpen = m_query->rows().rowCount();
    QVERIFY(afterOpen > 0);
    QVERIFY2(afterOpen <= 2000, qPrintable(QString::number(afterOpen)));
    QCOMPARE(model->rowCount(), afterOpen);
    QCOMPARE(model->data(model->index(0, 1)).toString(), QStringLiteral("row 1"));

    // Scrolling to the bottom of what is there fetches a little more, not everything.
    m_grid->verticalScrollBar()->setValue(m_grid->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const qint64 afterScroll = m_query->rows().rowCount();
    QVERIFY(afterScroll > afterOpen);
    QVERIFY(afterScroll < bigRowCount);
    QCOMPARE(model->rowCount(), afterScroll);
    QVERIFY(!m_query->isAllFetched());

    // Ctrl+End reads to the end and goes to the last row, staying in its column.
    m_grid->setFocus();
    m_grid->setSelectedIndex(1);
    QTest::keyClick(m_grid, Qt::Key_End, Qt::ControlModifier);
    QVERIFY(m_query->isAllFetched());
    QCOMPARE(m_query->rows().rowCount(), bigRowCount);
    QCOMPARE(model->rowCount(), bigRowCount);
    QCOMPARE(m_grid->currentIndex().row(), bigRowCount - 1);
    QCOMPARE(m_grid->SelectedIndex(), 1);
    QCOMPARE(model->data(m_grid->currentIndex()).toString(), QStringLiteral("row 100000"));
}

void DBGridTest::readAheadLetsGoOfTheDatabase()
{
    // A result within the budget is read to its end while its first rows show: the statement
    // ends, and another connection may write at once (a rollback journal: no writer gets in
    // while a reader holds the file).
    run({QStringLiteral("SELECT id, label"), QStringLiteral("FROM big"), QStringLiteral("ORDER BY id")});
    QVERIFY(m_query->rows().rowCount() < bigRowCount);
    QTRY_VERIFY_WITH_TIMEOUT(!m_query->isReadingAhead(), 10000);
    QVERIFY(m_query->isAllFetched());
    QCOMPARE(m_query->rows().rowCount(), bigRowCount);
    QCOMPARE(m_grid->model()->rowCount(), bigRowCount);
    QCOMPARE(m_grid->model()->data(m_grid->model()->index(bigRowCount - 1, 1)).toString(),
             QStringLiteral("row 100000"));

    const engine::ParamList params{{QStringLiteral("DATABASE NAME"), m_dir.filePath(QStringLiteral("grid.db"))},
                                   {QStringLiteral("BUSY TIMEOUT"), QStringLiteral("0")}};
    std::unique_ptr<engine::Connection> writer = engine::openConnection(QStringLiteral("SQLITE"), params, {});
    writer->execute("UPDATE t SET note = note WHERE id = 1", false);
    QVERIFY(m_query->Active());
}

void DBGridTest::fetchAllStopsAtTheMemoryBudget()
{
    // A result without end, read with a budget of 1 MiB: the read stops near it, and the rows
    // that came stay.
    TQuery::setReadAheadLimits(0, 0);
    qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(1 << 20));
    run({QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"),
         QStringLiteral("SELECT x, 'some text to fill the cache' FROM n")});
    const bool isAll = m_query->fetchAll();
    qunsetenv("KVELORNA_MEMORY_BUDGET");
    QVERIFY(!isAll);
    QVERIFY(m_query->Active());
    QVERIFY(m_query->rows().memoryBytes() <= (2 << 20));
    QVERIFY(m_query->rows().rowCount() > 1000);
    QCOMPARE(m_grid->model()->rowCount(), m_query->rows().rowCount());
}

void DBGridTest::escStopsFetchingAll()
{
    // A result without end: only Esc in the progress stops Ctrl+End.
    run({QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"),
         QStringLiteral("SELECT x FROM n")});
    // Should the progress never come up, the query is closed: the test ends rather than runs on.
    QVERIFY(escOnceProgressShows([&] { QTest::keyClick(m_grid, Qt::Key_End, Qt::ControlModifier); },
                                 [&] { m_query->Close(); }));
    QVERIFY(m_query->Active());
    QVERIFY(!m_query->isAllFetched());
    const qint64 fetched = m_query->rows().rowCount();
    QVERIFY(fetched > 0);
    QCOMPARE(m_grid->model()->rowCount(), fetched);
    // On the last row that had come; standing at the bottom, the view may ask for a little more.
    const int current = m_grid->currentIndex().row();
    QVERIFY2(current >= fetched - 1 - DBGridModel::fetchAheadRows,
             qPrintable(QStringLiteral("%1 of %2").arg(current).arg(fetched)));
    QCOMPARE(m_grid->model()->data(m_grid->currentIndex()).toString(), QString::number(current + 1));
}

void DBGridTest::paintsAsStandardCells()
{
    // Short and Cyrillic text, an empty and a NULL cell, text too long for the widest column on
    // open (elided), kerned pairs; the current cell selected and framed as the focused one.
    run({QStringLiteral("SELECT id, name, note, '', replace(printf('%.60c', 'x'), 'x', 'AV Wa Київ ') AS long"),
         QStringLiteral("FROM t ORDER BY id")});
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    m_grid->setFocus();
    const QModelIndex current = m_grid->model()->index(1, 4);
    QTest::keyClick(m_grid, Qt::Key_Right);  // the focus frame shows after a key
    m_grid->setCurrentIndex(current);
    QVERIFY(m_grid->hasFocus());
    const QString longText = m_grid->model()->data(current).toString();
    QVERIFY(m_grid->fontMetrics().horizontalAdvance(longText) > m_grid->columnWidth(4));

    const auto shot = [this] {
        const QImage image = m_grid->viewport()->grab().toImage();
        QList<int> widths;  // fitted to the text in full
        m_grid->resizeColumnsToContents();
        for (int column = 0; column < m_grid->model()->columnCount(); ++column)
            widths << m_grid->columnWidth(column);
        for (int column = 0; column < m_grid->model()->columnCount(); ++column)
            m_grid->setColumnWidth(column, std::min(m_grid->columnWidth(column), 320));
        return std::make_pair(widths, image);
    };
    const auto [ourWidths, ours] = shot();
    QAbstractItemDelegate *ourDelegate = m_grid->itemDelegate();
    QStyledItemDelegate standard;
    m_grid->setItemDelegate(&standard);
    const auto [standardWidths, standardImage] = shot();
    m_grid->setItemDelegate(ourDelegate);

    QCOMPARE(ourWidths, standardWidths);
    QCOMPARE(ours.size(), standardImage.size());
    int differing = 0;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x)
            differing += ours.pixel(x, y) != standardImage.pixel(x, y);
    }
    QCOMPARE(differing, 0);
    // And the current cell is painted as selected at all: the margin left of its text is in the
    // selection's colour (near it: the focus frame tints it a little).
    const QRect cell = m_grid->visualRect(current);
    const QColor highlight = m_grid->palette().color(QPalette::Active, QPalette::Highlight);
    for (int y = cell.top() + 2; y <= cell.bottom() - 2; ++y) {
        const QColor painted = ours.pixelColor(cell.left() + 2, y);
        QVERIFY2(qAbs(painted.red() - highlight.red()) <= 8 && qAbs(painted.green() - highlight.green()) <= 8
                     && qAbs(painted.blue() - highlight.blue()) <= 8,
                 qPrintable(painted.name()));
    }
}

void DBGridTest::refitsColumnsAfterReopen()
{
    // The same cells hold longer text after a reopen: the columns are measured anew.
    run({QStringLiteral("SELECT 'a' AS x, 'bb' AS y")});
    const int narrow = m_grid->columnWidth(0);
    run({QStringLiteral("SELECT 'a much longer value than before' AS x, 'bb' AS y")});
    QVERIFY2(m_grid->columnWidth(0) > narrow + 50, qPrintable(QString::number(m_grid->columnWidth(0))));
}

QTEST_MAIN(DBGridTest)
#include "tst_dbgrid.moc"
