// Long values in the grid: a cell shows the start of its value and "…", cut at a whole
// character, and a value of many megabytes costs the grid no more than a small multiple of its
// size. (How long a key press takes beside such a cell is a figure of `make bench`.)

#include "engine/DriverTable.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"
#include "support/GridFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr qsizetype limit = DBGridModel::shownCellCharacters;
const QChar ellipsis(0x2026);

// The highest resident set since the last reset, from /proc/self/status.
[[maybe_unused]] qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

}  // namespace

class DBGridHugeValueTest : public QObject, protected GridFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void cutAtWholeCharacters_data();
    void cutAtWholeCharacters();
    void hugeValueStaysCheap();
};

void DBGridHugeValueTest::initTestCase()
{
    const QString path = useSqliteDatabase(QStringLiteral("huge.db"));
    QVERIFY(!path.isEmpty());
    // 50,000,000 characters of one cell, then a short neighbour.
    fillSqliteDatabase(path, "CREATE TABLE huge (id INTEGER, body TEXT);"
                             "INSERT INTO huge VALUES (1, hex(zeroblob(25000000))), (2, 'short');");
}

void DBGridHugeValueTest::init()
{
    openForm(GridLoads::Last);
}

void DBGridHugeValueTest::cleanup()
{
    closeForm();
}

void DBGridHugeValueTest::cleanupTestCase()
{
    FreeSession();
}

void DBGridHugeValueTest::cutAtWholeCharacters_data()
{
    QTest::addColumn<QString>("unit");  // one character, repeated
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<bool>("isCut");

    const QString letter = QStringLiteral("a");
    const QString cyrillic = QStringLiteral("ї");        // two bytes
    const QString han = QStringLiteral("語");            // three bytes
    const QString emoji = QStringLiteral("\U0001F600");  // four bytes, two UTF-16 units
    QTest::newRow("short") << letter << qsizetype(10) << false;
    QTest::newRow("exactly the limit") << letter << limit << false;
    QTest::newRow("one letter over") << letter << limit + 1 << true;
    QTest::newRow("cyrillic, limit") << cyrillic << limit << false;
    QTest::newRow("cyrillic, over") << cyrillic << 3 * limit << true;
    QTest::newRow("three-byte, over") << han << limit + 7 << true;
    QTest::newRow("surrogate pairs, half the limit") << emoji << limit / 2 << false;
    QTest::newRow("surrogate pairs, over") << emoji << limit << true;
    QTest::newRow("surrogate pairs, far over") << emoji << 4 * limit << true;
}

void DBGridHugeValueTest::cutAtWholeCharacters()
{
    QFETCH(QString, unit);
    QFETCH(qsizetype, count);
    QFETCH(bool, isCut);
    const QString value = unit.repeated(count);
    run(QStringLiteral("SELECT '%1' AS v").arg(value));
    const QString shown = m_grid->model()->data(m_grid->model()->index(0, 0)).toString();
    if (!isCut) {
        QCOMPARE(shown, value);
        return;
    }
    QVERIFY(shown.endsWith(ellipsis));
    const QString start = shown.chopped(1);
    QVERIFY2(start.size() <= limit && start.size() >= limit - 1, qPrintable(QString::number(start.size())));
    QVERIFY(value.startsWith(start));
    QVERIFY(!start.contains(QChar(QChar::ReplacementCharacter)));
    QVERIFY(!start.back().isHighSurrogate());
}

void DBGridHugeValueTest::hugeValueStaysCheap()
{
    const bool canMeasure = resetPeakResident();
    const qint64 before = residentBytes();
    // In the table's order: sorting by a column that is not a key makes the database copy the
    // row into its sorter, which is none of the grid's memory.
    run(QStringLiteral("SELECT id, body FROM huge"));
    QAbstractItemModel *model = m_grid->model();
    QCOMPARE(m_query->rows().value(0, 1).size(), qsizetype(50000000));  // the value itself is whole

    // What the grid converts, measures and paints is the start of the value.
    const QString shown = model->data(model->index(0, 1)).toString();
    QCOMPARE(shown.size(), limit + 1);
    QCOMPARE(shown, QString(limit, QLatin1Char('0')) + ellipsis);
    QCOMPARE(model->data(model->index(1, 1)).toString(), QStringLiteral("short"));
    m_grid->setCurrentIndex(model->index(0, 1));
    m_grid->viewport()->repaint();
    m_grid->setCurrentIndex(model->index(1, 1));
    m_grid->viewport()->repaint();
    QVERIFY(m_grid->columnWidth(1) <= 320);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    Q_UNUSED(canMeasure);
    Q_UNUSED(before);
#if defined(__SANITIZE_ADDRESS__)
    qInfo("memory not measured under the address sanitizer: its shadow memory counts too");
#else
    qInfo("memory not measured under the thread sanitizer: its shadow memory counts too");
#endif
#else
    // The row cache holds the value once; the database's own copy while it read the row
    // comes and goes. Converting the whole value for display took over thirty times its size.
    if (!canMeasure || before <= 0)
        qWarning("the peak resident set cannot be reset here: memory not measured");
    if (canMeasure && before > 0) {
        const qint64 growth = peakResidentBytes() - before;
        qInfo("peak resident growth: %lld bytes for a value of 50,000,000", growth);
        QVERIFY2(growth <= 3 * 50000000, qPrintable(QStringLiteral("peak growth %1 bytes").arg(growth)));
    }
#endif
}

QTEST_MAIN(DBGridHugeValueTest)
#include "tst_dbgrid_hugevalue.moc"
