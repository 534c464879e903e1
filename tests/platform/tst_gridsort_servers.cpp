// The grid's order by a title's click against each database's own ORDER BY of the same rows:
// numbers (negatives, decimals of more digits than a double holds), NULLs, Cyrillic text.
// PostgreSQL sorts the text by its ICU collation for Ukrainian, the one QCollator uses; MariaDB by
// utf8mb4_unicode_520_ci, over words where that agrees with the Ukrainian order (no ґ, є, ї or й
// where words first differ, no words that differ in case alone); SQLite has no collation of a
// language, so its text is compared with QCollator's own order of the same words.

#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Query.h"
#include "support/GridFixture.h"
#include "support/Servers.h"

#include <QCollator>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const QStringList words{QStringLiteral("Житомир"),     QStringLiteral("Київ"),     QStringLiteral("Львів"),
                        QStringLiteral("Одеса"),       QStringLiteral("Харків"),   QStringLiteral("Полтава"),
                        QStringLiteral("Суми"),        QStringLiteral("Черкаси"),  QStringLiteral("Вінниця"),
                        QStringLiteral("Ужгород"),     QStringLiteral("Чернігів"), QStringLiteral("Рівне"),
                        QStringLiteral("Дніпро"),      QStringLiteral("Луцьк"),    QStringLiteral("Суми"),
                        QStringLiteral("Біла Церква"), QStringLiteral("")};

// The rows: an id, a decimal, a double and a word; NULLs among them, ties too.
QString insertRows()
{
    const char *numbers[][2] = {{"12.5", "1.5"},
                                {"-3", "-2e10"},
                                {"NULL", "NULL"},
                                {"0.10000000000000000001", "0.1"},
                                {"0.1", "1e-5"},
                                {"-100000000000000000000.5", "3"},
                                {"0", "1.5"},
                                {"12.5", "NULL"},
                                {"-100000000000000000000.4", "-0.25"}};
    QStringList rows;
    for (qsizetype at = 0; at < words.size() + 1; ++at) {
        const auto &number = numbers[at % std::size(numbers)];
        const QString word = at < words.size() ? QStringLiteral("'%1'").arg(words[at]) : QStringLiteral("NULL");
        rows << QStringLiteral("(%1, %2, %3, %4)")
                    .arg(at + 1)
                    .arg(QLatin1String(number[0]), QLatin1String(number[1]), word);
    }
    return QStringLiteral("INSERT INTO s VALUES %1;").arg(rows.join(QStringLiteral(", ")));
}

QStringList firstColumn(const TDBGrid &grid)
{
    QStringList values;
    for (int row = 0; row < grid.model()->rowCount(); ++row)
        values << grid.model()->data(grid.model()->index(row, 0)).toString();
    return values;
}

}  // namespace

class GridSortServersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void likeOrderBy_data();
    void likeOrderBy();
    void sqliteTextLikeQCollator();

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
};

void GridSortServersTest::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::Ukrainian, QLocale::Ukraine));
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_postgres.exec(
                 QStringLiteral("CREATE TABLE s(id integer, num numeric(45, 20), r double precision, word text);")
                     + insertRows() + QStringLiteral("ALTER TABLE s OWNER TO root;"),
                 &error),
             qPrintable(error));
    QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    QVERIFY2(m_mariaDb.exec(QStringLiteral("CREATE TABLE s(id integer, num decimal(45, 20), r double,"
                                           " word varchar(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci);")
                                + insertRows(),
                            &error),
             qPrintable(error));
    const QString path = m_dir.filePath(QStringLiteral("sort.db"));
    QVERIFY(makeEmptyDatabase(path));
    QVERIFY(useAlias(m_dir, threeDatabaseAliases(m_postgres, m_mariaDb, QStringLiteral("LOCAL"), path)));
    // SQLite's numbers: its integers and reals (a decimal of many digits would be a real).
    AliasWindow window = makeAliasWindow(QStringLiteral("LOCAL"), {});
    window.query->SQL().assign({"CREATE TABLE s(id INTEGER, num INTEGER, r REAL, word TEXT)"});
    QVERIFY_THROWS_EXCEPTION(std::exception, window.query->Open());  // no result set
    window.query->SQL().assign(
        {insertRows()
             .replace(QStringLiteral("0.10000000000000000001"), QStringLiteral("9223372036854775807"))
             .replace(QStringLiteral("-100000000000000000000.5"), QStringLiteral("-9223372036854775807"))
             .replace(QStringLiteral("-100000000000000000000.4"), QStringLiteral("-9223372036854775806"))
             .toStdString()});
    QVERIFY_THROWS_EXCEPTION(std::exception, window.query->Open());
}

void GridSortServersTest::cleanupTestCase()
{
    FreeSession();
}

void GridSortServersTest::likeOrderBy_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("up");  // the database's ORDER BY going up, ties by id
    QTest::addColumn<QString>("down");

    for (const QString &alias : {QStringLiteral("PostgreSQL"), QStringLiteral("MariaDB"), QStringLiteral("LOCAL")}) {
        const bool isPostgres = alias == QStringLiteral("PostgreSQL");
        const QString nullsFirst = isPostgres ? QStringLiteral(" NULLS FIRST") : QString();
        const QString nullsLast = isPostgres ? QStringLiteral(" NULLS LAST") : QString();
        for (const QString &column : {QStringLiteral("num"), QStringLiteral("r")}) {
            QTest::addRow("%s %s", qPrintable(alias), qPrintable(column))
                << alias << column << QStringLiteral("%1%2, id").arg(column, nullsFirst)
                << QStringLiteral("%1 DESC%2, id").arg(column, nullsLast);
        }
        if (alias == QStringLiteral("LOCAL"))
            continue;  // sqliteTextLikeQCollator
        const QString word = isPostgres ? QStringLiteral("word COLLATE \"uk-UA-x-icu\"") : QStringLiteral("word");
        QTest::addRow("%s word", qPrintable(alias))
            << alias << QStringLiteral("word") << QStringLiteral("%1%2, id").arg(word, nullsFirst)
            << QStringLiteral("%1 DESC%2, id").arg(word, nullsLast);
    }
}

void GridSortServersTest::likeOrderBy()
{
    QFETCH(QString, alias);
    QFETCH(QString, column);
    QFETCH(QString, up);
    QFETCH(QString, down);
    AliasWindow window = makeAliasWindow(alias, {QStringLiteral("PASSWORD=") + testPassword()});
    const auto idsOf = [&](const QString &orderBy) {
        window.query->Close();
        window.query->SQL().assign(
            {QStringLiteral("SELECT id, %1 FROM s ORDER BY %2").arg(column, orderBy).toStdString()});
        window.query->Open();
        return firstColumn(*window.grid);
    };
    const QStringList databaseUp = idsOf(up);
    const QStringList databaseDown = idsOf(down);
    idsOf(QStringLiteral("id"));
    window.grid->sortByTitle(1);
    QCOMPARE(firstColumn(*window.grid), databaseUp);
    window.grid->sortByTitle(1);
    QCOMPARE(firstColumn(*window.grid), databaseDown);
}

void GridSortServersTest::sqliteTextLikeQCollator()
{
    AliasWindow window = makeAliasWindow(QStringLiteral("LOCAL"), {});
    window.query->SQL().assign({"SELECT id, word FROM s ORDER BY id"});
    window.query->Open();
    window.grid->sortByTitle(1);
    QStringList shown;
    for (int row = 0; row < window.grid->model()->rowCount(); ++row)
        shown << window.grid->model()->data(window.grid->model()->index(row, 1)).toString();
    QStringList expected = words;
    const QCollator collator(QLocale(QLocale::Ukrainian, QLocale::Ukraine));
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const QString &left, const QString &right) { return collator.compare(left, right) < 0; });
    expected.prepend(QString());  // the NULL
    QCOMPARE(shown, expected);
}

QTEST_MAIN(GridSortServersTest)
#include "tst_gridsort_servers.moc"
