#include "engine/RowCache.h"

#include <QtTest>

#include <optional>

using engine::RowCache;

namespace {

using Value = std::optional<QByteArray>;  // nullopt is NULL
using Row = QList<Value>;

void append(RowCache &cache, const Row &row)
{
    cache.beginRow();
    for (const Value &value : row) {
        // An empty value is still engaged and goes in with size 0; only nullopt becomes NULL.
        if (value)
            cache.appendValue(value->constData(), value->size());
        else
            cache.appendNull();
    }
    cache.endRow();
}

Row readRow(const RowCache &cache, qint64 row)
{
    Row values;
    for (int column = 0; column < cache.columnCount(); ++column) {
        if (cache.isNull(row, column))
            values.append(std::nullopt);
        else
            values.append(cache.value(row, column).toByteArray());
    }
    return values;
}

// Eight values of twelve bytes, different for every row and column.
QByteArray smallValue(qint64 row, int column)
{
    // Columns run from 0 to 7, so row * 8 + column never repeats: row 2, column 3 gives 19, padded
    // to 000000000019.
    return QByteArray::number(row * 8 + column).rightJustified(12, '0');
}

}  // namespace

Q_DECLARE_METATYPE(Row)

class TestRowCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data()
    {
        QTest::addColumn<Row>("row");
        QTest::newRow("NULL and empty stay apart") << Row{std::nullopt, QByteArray(""), QByteArray("a"), std::nullopt};
        QTest::newRow("lengths around the varint steps")
            << Row{QByteArray(126, 'a'), QByteArray(127, 'b'), QByteArray(128, 'c'), QByteArray(16383, 'd'),
                   QByteArray(16384, 'e')};
        QTest::newRow("bytes the cache must not interpret")
            << Row{QByteArray("\0\x80\xFF", 3), QByteArray("Привіт 👍"), QByteArray(1, '\0')};
        QTest::newRow("a value larger than a chunk")
            << Row{QByteArray("x"), QByteArray(3 * 1024 * 1024 + 7, 'z'), std::nullopt};
    }
    void roundTrip()
    {
        QFETCH(Row, row);
        RowCache cache(int(row.size()));
        append(cache, row);
        append(cache, Row(row.rbegin(), row.rend()));
        QCOMPARE(cache.rowCount(), 2);
        QCOMPARE(readRow(cache, 0), row);
        QCOMPARE(readRow(cache, 1), Row(row.rbegin(), row.rend()));
    }

    void manyRowsAcrossChunksStayCompact()
    {
        const qint64 rows = 300'000;
        RowCache cache(8);
        QByteArrayView firstValue;
        for (qint64 row = 0; row < rows; ++row) {
            cache.beginRow();
            for (int column = 0; column < 8; ++column) {
                const QByteArray value = smallValue(row, column);
                cache.appendValue(value.constData(), value.size());
            }
            cache.endRow();
            if (row == 0)
                firstValue = cache.value(0, 0);
        }
        QCOMPARE(cache.rowCount(), rows);
        // Steps of 997 sample 301 rows, the last of them row 299100, so the final row needs its
        // own check below.
        for (qint64 row = 0; row < rows; row += 997) {
            for (int column = 0; column < 8; ++column)
                QCOMPARE(cache.value(row, column), smallValue(row, column));
        }
        QCOMPARE(cache.value(rows - 1, 7), smallValue(rows - 1, 7));
        // Views taken early stay valid while rows are appended: chunks never move.
        QVERIFY(firstValue.data() == cache.value(0, 0).data());
        QCOMPARE(firstValue, smallValue(0, 0));

        const double raw = double(rows) * 8 * 12;
        QVERIFY2(cache.memoryBytes() >= raw, qPrintable(QString::number(cache.memoryBytes())));
        // The raw values take 28,800,000 bytes. The extra 20 percent is 5,760,000 bytes over
        // 2,400,000 values, or 2.4 bytes of bookkeeping for each.
        QVERIFY2(cache.memoryBytes() <= 1.2 * raw,
                 qPrintable(QStringLiteral("%1 bytes for %2 raw").arg(cache.memoryBytes()).arg(raw)));
    }

    void hugeRowsBetweenSmallOnes()
    {
        // Rows whose values outgrow the chunk they started in, first in an empty chunk and then
        // after finished rows; every row must still read back whole.
        RowCache cache(3);
        QList<Row> rows;
        for (int i = 0; i < 40; ++i) {
            // Rows 3, 10, 17, 24, 31 and 38 get just over 2 MiB; the others grow from 0 to 35100
            // bytes.
            const qsizetype big = (i % 7 == 3) ? 2 * 1024 * 1024 + i : 900 * i;
            rows.append(Row{QByteArray::number(i), QByteArray(big, char('a' + i % 26)),
                            i % 2 ? Value() : Value(QByteArray(5000, 'q'))});
            append(cache, rows.last());
        }
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(readRow(cache, i), rows[i]);
    }

    void clearDropsEverythingAndRefills()
    {
        RowCache cache(2);
        for (int i = 0; i < 50'000; ++i)
            append(cache, Row{QByteArray::number(i), std::nullopt});
        const qsizetype full = cache.memoryBytes();
        cache.clear();
        QCOMPARE(cache.rowCount(), 0);
        QCOMPARE(cache.columnCount(), 2);
        QVERIFY(cache.memoryBytes() < full / 10);
        // A default QByteArray is a value, not nullopt, so it has to come back as empty rather
        // than NULL.
        append(cache, Row{QByteArray("again"), QByteArray()});
        QCOMPARE(readRow(cache, 0), (Row{QByteArray("again"), QByteArray("")}));

        RowCache moved = std::move(cache);
        QCOMPARE(moved.rowCount(), 1);
        QCOMPARE(moved.value(0, 0), QByteArrayView("again"));
    }
};

QTEST_GUILESS_MAIN(TestRowCache)
#include "tst_rowcache.moc"
