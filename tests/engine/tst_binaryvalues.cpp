#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QtTest>

using engine::Connection;
using engine::EngineError;
using engine::RowCache;

namespace {

// The statement's one row, NULL as "<NULL>".
QByteArrayList rowOf(Connection &connection, const QByteArray &statement)
{
    auto cursor = connection.execute(statement, false);
    // The cache needs its column count up front, so the statement has to run before the cache is
    // made.
    RowCache cache(int(cursor->columnNames().size()));
    // Fetches until nothing more comes, so that a second row would be counted and not overlooked.
    while (cursor->fetch(cache, 100) > 0) {
    }
    QByteArrayList row;
    // The row count is part of the loop condition: with no row, or more than one, the list stays
    // empty and the caller's comparison fails. NULL is asked for before the value, which keeps it
    // apart from an empty string.
    for (int column = 0; cache.rowCount() == 1 && column < cache.columnCount(); ++column)
        row << (cache.isNull(0, column) ? QByteArray("<NULL>") : cache.value(0, column).toByteArray());
    return row;
}

}  // namespace

// Values that are bytes rather than text come as 0x and upper-case hex digits, whole, NUL bytes
// and bytes that are no UTF-8 included; text and numbers stay as they are.
class TestBinaryValues : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so both connections go before the server object and
    // the directory that holds the SQLite file. Keep the connections declared last.
    QTemporaryDir m_dir;
    MariaDbServer m_mariaDb;
    std::unique_ptr<Connection> m_sqlite;
    std::unique_ptr<Connection> m_mysql;

    // What `mariadb --binary-as-hex` prints for the statement's one row.
    QByteArrayList clientRow(const QByteArray &statement) const
    {
        QProcess client;
        client.start(QStringLiteral("mariadb"),
                     m_mariaDb.clientLogin()
                         + QStringList{QStringLiteral("--database=kvelorna"), QStringLiteral("--batch"),
                                       QStringLiteral("--skip-column-names"), QStringLiteral("--binary-as-hex")});
        client.write(statement + ";\n");
        client.closeWriteChannel();
        if (!client.waitForFinished(30000) || client.exitCode() != 0)
            return {"client failed: " + client.readAllStandardError()};
        QByteArray line = client.readAllStandardOutput();
        line.chop(1);
        QByteArrayList row = line.split('\t');
        for (QByteArray &value : row) {
            if (value == "NULL")
                value = "<NULL>";
        }
        return row;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString path = m_dir.filePath(QStringLiteral("values.db"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QString error;
        QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
        try {
            m_sqlite = engine::openConnection(QStringLiteral("SQLITE"), {{QStringLiteral("DATABASE NAME"), path}}, {});
            m_mysql = engine::openConnection(QStringLiteral("MYSQL"),
                                             {{QStringLiteral("SOCKET"), m_mariaDb.socketPath()},
                                              {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
                                              {QStringLiteral("USER NAME"), QStringLiteral("root")}},
                                             testPassword().toUtf8());
            m_mysql->execute("CREATE TABLE binaries (bin4 BINARY(4), varbin VARBINARY(8), blob_ BLOB, "
                             "bit1 BIT(1), bit10 BIT(10), point_ POINT, geometry_ GEOMETRY, "
                             "int_ INT, decimal_ DECIMAL(6,2), date_ DATE, datetime_ DATETIME(3), "
                             "year_ YEAR, float_ DOUBLE, text_ VARCHAR(8), bintext VARCHAR(8) "
                             "CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, enum_ ENUM('a', 'b'), json_ JSON)",
                             false);
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
    }

    void sqliteBlobs_data()
    {
        QTest::addColumn<QByteArray>("expression");
        QTest::addColumn<QByteArray>("shown");
        // Three bytes give six digits; reading the value as a C string would end after 0x41.
        QTest::newRow("a NUL inside") << QByteArray("X'410042'") << QByteArray("0x410042");
        QTest::newRow("a byte that is no UTF-8") << QByteArray("X'41FF'") << QByteArray("0x41FF");
        // The type decides, not the content: these eight bytes are readable text, yet a BLOB is
        // shown as hex.
        QTest::newRow("bytes that are UTF-8") << QByteArray("CAST('Київ' AS BLOB)") << QByteArray("0xD09AD0B8D197D0B2");
        QTest::newRow("empty") << QByteArray("X''") << QByteArray("0x");
        QTest::newRow("long") << QByteArray("zeroblob(3000)") << "0x" + QByteArray(6000, '0');
        // The length is given because a byte array made from the literal alone would end at the
        // NUL.
        QTest::newRow("text stays text") << QByteArray("'A' || char(0) || 'B'") << QByteArray("A\0B", 3);
        QTest::newRow("a number") << QByteArray("1.5") << QByteArray("1.5");
    }

    void sqliteBlobs()
    {
        QFETCH(QByteArray, expression);
        QFETCH(QByteArray, shown);
        try {
            QCOMPARE(rowOf(*m_sqlite, "SELECT " + expression), QByteArrayList{shown});
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
    }

    // Every column as the client shows it with --binary-as-hex, so the judgement of which
    // columns are bytes is the client's own.
    void mariaDbValues_data()
    {
        QTest::addColumn<QByteArray>("values");
        QTest::addColumn<QByteArrayList>("expected");
        const QByteArrayList nulls(17, "<NULL>");
        QTest::newRow("NUL inside, bit 0, a point")
            << QByteArray("X'41004200', X'410042', X'00', b'0', b'1000000001', ST_PointFromText('POINT(1 2)'), "
                          "ST_GeomFromText('LINESTRING(0 0, 1 1)'), -7, 1234.5, '2024-02-29', "
                          "'2024-02-29 23:59:58.125', 2024, 0.25, 'Київ', 'ab', 'b', '{\"a\": 1}'")
            << QByteArrayList{"0x41004200",
                              "0x410042",
                              "0x00",
                              "0x00",
                              "0x0201",
                              "0x000000000101000000000000000000F03F0000000000000040",
                              "",
                              "-7",
                              "1234.50",
                              "2024-02-29",
                              "2024-02-29 23:59:58.125",
                              "2024",
                              "0.25",
                              "Київ",
                              "ab",
                              "b",
                              "{\"a\": 1}"};
        QTest::newRow("bytes that are no UTF-8, bit 1")
            << QByteArray("X'FFFE', X'C3', X'', b'1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                          "NULL, NULL, NULL")
            << QByteArrayList{"0xFFFE0000", "0xC3",   "0x",     "0x01",   "<NULL>", "<NULL>",
                              "<NULL>",     "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
                              "<NULL>",     "<NULL>", "<NULL>", "<NULL>", "<NULL>"};
        QTest::newRow("all NULL") << QByteArray("NULL" + QByteArray(", NULL").repeated(16)) << nulls;
    }

    void mariaDbValues()
    {
        QFETCH(QByteArray, values);
        QFETCH(QByteArrayList, expected);
        try {
            // Rows of earlier data sets must go first, since rowOf returns an empty list for more
            // than one row.
            m_mysql->execute("DELETE FROM binaries", false);
            m_mysql->execute("INSERT INTO binaries VALUES (" + values + ")", false);
            const QByteArray select = "SELECT * FROM binaries";
            const QByteArrayList ours = rowOf(*m_mysql, select);
            const QByteArrayList client = clientRow(select);
            // Checked before the loop, which indexes the expected list by the columns of ours.
            QCOMPARE(ours.size(), expected.size());
            for (qsizetype column = 0; column < ours.size(); ++column) {
                // The client prints a NULL of a binary column as a bare "0x"; NULL stays NULL here.
                if (client[column] != "0x" || expected[column] != "<NULL>")
                    QCOMPARE(ours[column], client[column]);
                // An empty expectation means no fixed value, not an empty string.
                if (!expected[column].isEmpty())
                    QCOMPARE(ours[column], expected[column]);
            }
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
    }

    // Expressions have their types too: a hex literal and UNHEX() are bytes, arithmetic and
    // dates are not.
    void mariaDbExpressions()
    {
        // The date expressions are reduced to comparisons, so the two runs agree although they
        // happen at different moments.
        const QByteArray select = "SELECT 0x41, UNHEX('00FF'), CAST('a' AS BINARY), b'11', 1 + 1, NOW() > 0, "
                                  "CURDATE() - INTERVAL 0 DAY > 0, CONCAT('x', 1), LENGTH(X'00')";
        try {
            const QByteArrayList ours = rowOf(*m_mysql, select);
            QCOMPARE(ours, clientRow(select));
            // The first five are also pinned to fixed values, so agreement with the client is not
            // the only evidence: b'11' is 3 and thus 0x03, while 1 + 1 stays the number 2.
            QCOMPARE(ours.mid(0, 5), (QByteArrayList{"0x41", "0x00FF", "0x61", "0x03", "2"}));
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
    }
};

QTEST_GUILESS_MAIN(TestBinaryValues)
#include "tst_binaryvalues.moc"
