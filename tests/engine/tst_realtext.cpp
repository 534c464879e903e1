#include "engine/RealText.h"
#include "engine/RowCache.h"
#include "engine/SqliteDriver.h"

#include <sqlite3.h>

#include <QtTest>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

// The engine writes SQLite's REALs as text itself: the bytes must be the library's own
// (sqlite3_column_text), for every double, or the value must be left to the library.
class TestRealText : public QObject
{
    Q_OBJECT

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_select = nullptr;  // SELECT ?1

    QByteArray libraryText(double value)
    {
        sqlite3_bind_double(m_select, 1, value);
        sqlite3_step(m_select);
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_select, 0));
        QByteArray result = text ? QByteArray(text, sqlite3_column_bytes(m_select, 0)) : QByteArray("<NULL>");
        sqlite3_reset(m_select);
        return result;
    }

    // Empty where the writer leaves the value to the library.
    static QByteArray ourText(double value)
    {
        char text[engine::realTextCapacity];
        return QByteArray(text, qsizetype(engine::writeSqliteReal(value, text)));
    }

    // Compares `count` values of the generator; the first that differs, or an empty text.
    QString firstDifference(qint64 count, const std::function<double()> &next)
    {
        for (qint64 i = 0; i < count; ++i) {
            const double value = next();
            const QByteArray ours = ourText(value);
            if (ours.isEmpty())
                continue;
            const QByteArray library = libraryText(value);
            if (ours != library)
                return QStringLiteral("%1: SQLite writes %2, ours %3")
                    .arg(QString::number(value, 'g', 17), QString::fromLatin1(library), QString::fromLatin1(ours));
        }
        return {};
    }

    static double fromDecimal(const QByteArray &text) { return std::strtod(text.constData(), nullptr); }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(sqlite3_open(":memory:", &m_db), SQLITE_OK);
        QCOMPARE(sqlite3_prepare_v2(m_db, "SELECT ?1", -1, &m_select, nullptr), SQLITE_OK);
    }

    void cleanupTestCase()
    {
        sqlite3_finalize(m_select);
        sqlite3_close(m_db);
    }

    void edges_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("text");  // what SQLite writes
        QTest::addColumn<bool>("isNearHalf");  // the digits after the 15th: the writer may leave it to the library

        const double infinity = std::numeric_limits<double>::infinity();
        auto row = [](const char *name, double value, const char *text, bool isNearHalf = false) {
            QTest::newRow(name) << value << QByteArray(text) << isNearHalf;
        };
        row("zero", 0.0, "0.0");
        row("negative zero", -0.0, "0.0");
        row("one", 1.0, "1.0");
        row("minus one and a half", -1.5, "-1.5");
        row("0.1 + 0.2", 0.1 + 0.2, "0.3");
        row("a third", 1.0 / 3, "0.333333333333333");
        row("rounds at the 15th digit", 123456.7890123456, "123456.789012346");
        row("rounds up at the 15th digit", 1.000000000000005, "1.00000000000001", true);
        row("0.0001 stays plain", 0.0001, "0.0001");
        row("just below 0.0001 rounds to it", 9.9999999999999951e-05, "0.0001", true);
        row("0.00001 takes the exponent", 0.00001, "1.0e-05");
        row("2.5e-05", 2.5e-05, "2.5e-05");
        row("1e-8", 1e-8, "1.0e-08");
        row("1e14", 1e14, "100000000000000.0");
        row("largest plain integral", 999999999999999.0, "999999999999999.0");
        row("rounds down to 15 nines", 999999999999999.4, "999999999999999.0");
        row("rounds up to 1e15", 999999999999999.6, "1.0e+15");
        row("1e15", 1e15, "1.0e+15");
        row("1e16 less 2", 9999999999999998.0, "1.0e+16");
        row("1e16", 1e16, "1.0e+16");
        row("1e17", 1e17, "1.0e+17");
        row("2^53", 9007199254740992.0, "9.00719925474099e+15");
        row("2^63", 9223372036854775808.0, "9.22337203685478e+18");
        row("integral of 20 digits", 12345678901234567890.0, "1.23456789012346e+19");
        row("1e20", 1e20, "1.0e+20");
        row("1.5e20", 1.5e20, "1.5e+20");
        row("1e22", 1e22, "1.0e+22");
        row("the double below 1e23", 1e23, "1.0e+23");
        row("just below 1e37", 9.999999999999995e+36, "9.99999999999999e+36");
        row("1e37", 1e37, "1.0e+37");
        row("1e100", 1e100, "1.0e+100");
        row("just below 1e100 rounds to it", 9.999999999999999e99, "1.0e+100");
        row("1e-100", 1e-100, "1.0e-100");
        row("1e-300", 1e-300, "1.0e-300");
        row("9.99999999999999e+307", 9.99999999999999e+307, "9.99999999999999e+307");
        row("largest", DBL_MAX, "1.79769313486232e+308", true);
        row("minus largest", -DBL_MAX, "-1.79769313486232e+308", true);
        row("smallest normal", DBL_MIN, "2.2250738585072e-308");
        row("largest subnormal", 2.2250738585072009e-308, "2.2250738585072e-308");
        row("smallest subnormal", 4.9406564584124654e-324, "4.94065645841247e-324");
        row("minus smallest subnormal", -4.9406564584124654e-324, "-4.94065645841247e-324");
        row("infinity", infinity, "Inf");
        row("minus infinity", -infinity, "-Inf");
        // Exact halves after the 15th digit: the library rounds one up and the others down.
        row("half, rounded up", 100000000000000.5, "100000000000001.0", true);
        row("half, rounded down", 659510400670355.5, "659510400670355.0", true);
        row("half of a hundredth, rounded down", 53016064961538.75, "53016064961538.7", true);
    }

    void edges()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, text);
        QFETCH(bool, isNearHalf);
        QCOMPARE(libraryText(value), text);
        const QByteArray ours = ourText(value);
        if (!isNearHalf || !ours.isEmpty())
            QCOMPARE(ours, text);
    }

    void nanIsLeftToTheLibrary()
    {
        QVERIFY(ourText(std::numeric_limits<double>::quiet_NaN()).isEmpty());
        QCOMPARE(libraryText(std::numeric_limits<double>::quiet_NaN()), QByteArray("<NULL>"));
    }

    // Every bit pattern alike: all exponents, subnormals, infinities and NaNs.
    void randomBitPatterns()
    {
        std::mt19937_64 random(20270101);
        const QString difference = firstDifference(2'000'000, [&] { return std::bit_cast<double>(random()); });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Decimals of 1 to 17 digits at any exponent: the values people store.
    void randomDecimals()
    {
        std::mt19937_64 random(7);
        const QString difference = firstDifference(1'000'000, [&] {
            const int digits = 1 + int(random() % 17);
            quint64 limit = 1;
            for (int i = 0; i < digits; ++i)
                limit *= 10;
            const int exponent = int(random() % 660) - 345;
            const QByteArray sign = random() % 2 ? "-" : "";
            return fromDecimal(sign + QByteArray::number(random() % limit) + 'e' + QByteArray::number(exponent));
        });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Computed values of 17 digits at the magnitudes most data has (1e-15 to 1e45), where the
    // writer scales most of them by a single exact power of ten.
    void quotients()
    {
        std::mt19937_64 random(5);
        const QString difference = firstDifference(1'000'000, [&] {
            const double quotient = double(random() % 1'000'000'007) / double(1 + random() % 999'983);
            return quotient * std::pow(10.0, int(random() % 60) - 15);
        });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Where the library's rounding is hardest to follow: 16-digit decimals ending in a 5 (the
    // nearest double is just above or below the half) and runs of nines, which round up to the
    // next power of ten.
    void nearHalvesAndNines()
    {
        std::mt19937_64 random(11);
        const QString difference = firstDifference(1'000'000, [&] {
            const int exponent = int(random() % 650) - 340;
            QByteArray digits;
            if (random() % 2)
                digits = QByteArray::number(100'000'000'000'000 + random() % 900'000'000'000'000) + '5';
            else
                digits = QByteArray(14 + int(random() % 4), '9') + QByteArray::number(random() % 10);
            return fromDecimal(digits + 'e' + QByteArray::number(exponent));
        });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Through the driver: a REAL column reads as the library's own CAST of it, the values the
    // writer leaves to the library (exact halves) included.
    void cursorReadsTheLibrarysText()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("reals.db"));
        sqlite3 *file = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &file), SQLITE_OK);
        sqlite3_exec(file, "CREATE TABLE t(x REAL); BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(file, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr);
        std::mt19937_64 random(3);
        auto add = [&](double value) {
            sqlite3_bind_double(insert, 1, value);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        };
        for (const double value :
             {100000000000000.5, 659510400670355.5, 53016064961538.75, -0.0, 1e300 * 1e10, 0.1 + 0.2})
            add(value);
        for (int i = 0; i < 100'000; ++i) {
            add(std::bit_cast<double>(random()));
            add(double(random() % 10'000'000) / 100.0);
            add(fromDecimal(QByteArray::number(100'000'000'000'000 + random() % 900'000'000'000'000) + "5e"
                            + QByteArray::number(int(random() % 40) - 20)));
        }
        sqlite3_finalize(insert);
        sqlite3_exec(file, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(file);

        auto connection = engine::openSqlite({{QStringLiteral("DATABASE NAME"), path}}, {});
        auto cursor = connection->execute("SELECT x, CAST(x AS TEXT) FROM t", false);
        engine::RowCache rows(2);
        while (cursor->fetch(rows, 65536) > 0) {
        }
        QCOMPARE(rows.rowCount(), 300'006);
        for (qint64 row = 0; row < rows.rowCount(); ++row) {
            QCOMPARE(rows.isNull(row, 0), rows.isNull(row, 1));
            if (rows.value(row, 0) != rows.value(row, 1))
                QFAIL(qPrintable(QStringLiteral("row %1: %2, the library's %3")
                                     .arg(row)
                                     .arg(QString::fromLatin1(rows.value(row, 0).toByteArray()),
                                          QString::fromLatin1(rows.value(row, 1).toByteArray()))));
        }
    }
};

QTEST_GUILESS_MAIN(TestRealText)
#include "tst_realtext.moc"
