// The completion's reading of the word at the cursor, its matching and ranking, and its quoting.

#include "querytext/Completion.h"

#include <QTest>

#include <string>
#include <vector>

using namespace querytext::completion;

namespace {

Catalog sampleCatalog(Dialect dialect)
{
    Catalog catalog;
    catalog.dialect = dialect;
    catalog.addTable("public", "cities", true);
    catalog.addColumn("name");
    catalog.addColumn("population");
    catalog.addTable("public", "countries", true);
    catalog.addColumn("code");
    catalog.addTable("public", "Місто", true);
    catalog.addColumn("Назва");
    catalog.addTable("public", "My Table", true);
    catalog.addColumn("id");
    catalog.addTable("other", "regions", false);
    catalog.addColumn("id");
    catalog.finish();
    return catalog;
}

// The labels offered at the end of text (or at |), in their order.
std::vector<std::string> labels(const Catalog *catalog, std::string text, const Usage &usage = {})
{
    std::size_t cursor = text.find('|');
    if (cursor == std::string::npos)
        cursor = text.size();
    else
        text.erase(cursor, 1);
    std::vector<std::string> out;
    for (const Candidate &candidate : complete(catalog, usage, text, contextAt(text, cursor)))
        out.push_back(candidate.label);
    return out;
}

std::vector<std::string> firstOf(std::vector<std::string> all, std::size_t count)
{
    all.resize(std::min(all.size(), count));
    return all;
}

}  // namespace

class CompletionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void whatTheCursorWants_data();
    void whatTheCursorWants();
    void matchingAndRanking();
    void quoting_data();
    void quoting();
    void inserts();
};

void CompletionTest::whatTheCursorWants_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("wants");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("qualifier");
    const int tables = int(Context::Wants::Tables);
    const int columns = int(Context::Wants::Columns);
    const int anything = int(Context::Wants::Anything);
    QTest::newRow("after FROM") << "SELECT * FROM ci" << tables << "ci"
                                << "";
    QTest::newRow("after JOIN, lower case") << "select * from a join co" << tables << "co"
                                            << "";
    QTest::newRow("in a FROM list") << "SELECT * FROM a x, b AS y, c" << tables << "c"
                                    << "";
    QTest::newRow("UPDATE, INTO") << "INSERT INTO ci" << tables << "ci"
                                  << "";
    QTest::newRow("a schema's tables") << "SELECT * FROM other.re" << tables << "re"
                                       << "other";
    QTest::newRow("after an alias") << "SELECT c.po" << columns << "po"
                                    << "c";
    QTest::newRow("after a quoted name") << "SELECT \"My Table\".i" << columns << "i"
                                         << "My Table";
    QTest::newRow("WHERE") << "SELECT * FROM t WHERE na" << anything << "na"
                           << "";
    QTest::newRow("a Cyrillic word") << "SELECT * FROM Мі" << tables << "Мі"
                                     << "";
    QTest::newRow("in a literal's statement after it") << "SELECT 'FROM' , na" << anything << "na"
                                                       << "";
    QTest::newRow("the next statement") << "SELECT * FROM t; SELECT na" << anything << "na"
                                        << "";
}

void CompletionTest::whatTheCursorWants()
{
    QFETCH(QString, text);
    QFETCH(int, wants);
    QFETCH(QString, word);
    QFETCH(QString, qualifier);
    const std::string utf8 = text.toStdString();
    const Context context = contextAt(utf8, utf8.size());
    QCOMPARE(int(context.wants), wants);
    QCOMPARE(QString::fromStdString(context.word), word);
    QCOMPARE(QString::fromStdString(context.qualifier), qualifier);
    QCOMPARE(context.wordStart, utf8.size() - word.toStdString().size());
}

void CompletionTest::matchingAndRanking()
{
    const Catalog catalog = sampleCatalog(Dialect::Postgres);
    using List = std::vector<std::string>;
    // Tables on the search path first, then qualified ones; prefix before letters in order.
    QCOMPARE(labels(&catalog, "SELECT * FROM "), (List{"cities", "countries", "My Table", "Місто", "other.regions"}));
    QCOMPARE(labels(&catalog, "SELECT * FROM cou"), List{"countries"});
    QCOMPARE(labels(&catalog, "SELECT * FROM cts"), (List{"cities", "countries"}));
    QCOMPARE(labels(&catalog, "SELECT * FROM reg"), List{"other.regions"});
    QCOMPARE(labels(&catalog, "SELECT * FROM other."), List{"regions"});
    // Any case, Cyrillic too.
    QCOMPARE(labels(&catalog, "SELECT * FROM МІС"), List{"Місто"});
    QCOMPARE(labels(&catalog, "SELECT * FROM CIT"), List{"cities"});
    // The columns of the table an alias or a name stands for.
    QCOMPARE(labels(&catalog, "SELECT c.| FROM cities c"), (List{"name", "population"}));
    QCOMPARE(labels(&catalog, "SELECT cities.p| FROM cities"), List{"population"});
    QCOMPARE(labels(&catalog, "SELECT x.| FROM cities c"), List{});
    // Elsewhere the statement's tables' columns, then keywords; ctpop only in the qualified form.
    QCOMPARE(labels(&catalog, "SELECT ctpop| FROM cities"), List{"cities.population"});
    QCOMPARE(firstOf(labels(&catalog, "SELECT n| FROM cities c JOIN countries"), 2), (List{"name", "NATURAL"}));
    QCOMPARE(labels(&catalog, "SELECT на| FROM Місто"), List{"Назва"});
    // Names of earlier statements rank first among equals.
    Usage usage;
    usage.add("SELECT * FROM countries WHERE code = 'UA'");
    usage.add("SELECT code FROM countries");
    QCOMPARE(firstOf(labels(&catalog, "SELECT * FROM ", usage), 2), (List{"countries", "cities"}));
    QCOMPARE(labels(&catalog, "SELECT * FROM c", usage), (List{"countries", "cities"}));
    // Without a catalog: keywords only, no tables.
    QCOMPARE(labels(nullptr, "SELECT * FROM ci"), List{});
    QCOMPARE(labels(nullptr, "SEL"), List{"SELECT"});
}

void CompletionTest::quoting_data()
{
    QTest::addColumn<int>("dialect");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("quoted");
    const int pg = int(Dialect::Postgres);
    const int maria = int(Dialect::MariaDb);
    const int lite = int(Dialect::Sqlite);
    QTest::newRow("pg bare") << pg << "cities"
                             << "cities";
    QTest::newRow("pg capitals") << pg << "Cities"
                                 << "\"Cities\"";
    QTest::newRow("pg space") << pg << "My Table"
                              << "\"My Table\"";
    QTest::newRow("pg keyword") << pg << "order"
                                << "\"order\"";
    QTest::newRow("pg quote doubled") << pg << "a\"b"
                                      << "\"a\"\"b\"";
    QTest::newRow("pg Cyrillic") << pg << "Місто"
                                 << "Місто";
    QTest::newRow("pg digit first") << pg << "1st"
                                    << "\"1st\"";
    QTest::newRow("maria capitals") << maria << "Cities"
                                    << "Cities";
    QTest::newRow("maria keyword") << maria << "order"
                                   << "`order`";
    QTest::newRow("maria space, backtick doubled") << maria << "a `b"
                                                   << "`a ``b`";
    QTest::newRow("maria digit first") << maria << "1st"
                                       << "1st";
    QTest::newRow("maria digits only") << maria << "123"
                                       << "`123`";
    QTest::newRow("sqlite space") << lite << "My Table"
                                  << "\"My Table\"";
    QTest::newRow("sqlite keyword any case") << lite << "Select"
                                             << "\"Select\"";
}

void CompletionTest::quoting()
{
    QFETCH(int, dialect);
    QFETCH(QString, name);
    QFETCH(QString, quoted);
    QCOMPARE(QString::fromStdString(quoteName(Dialect(dialect), name.toStdString())), quoted);
}

void CompletionTest::inserts()
{
    // What goes into the text: quoted names, both parts of a qualified one quoted by themselves.
    Catalog catalog = sampleCatalog(Dialect::MariaDb);
    const auto insertOf = [&](const std::string &text) {
        const std::vector<Candidate> found = complete(&catalog, {}, text, contextAt(text, text.size()));
        return found.empty() ? std::string("<none>") : found.front().insert;
    };
    QCOMPARE(insertOf("SELECT * FROM My"), std::string("`My Table`"));
    QCOMPARE(insertOf("SELECT * FROM reg"), std::string("other.regions"));
    const std::string text = "SELECT * FROM `My Table` m WHERE m.";
    QCOMPARE(insertOf(text), std::string("id"));
}

QTEST_MAIN(CompletionTest)
#include "tst_completion.moc"
