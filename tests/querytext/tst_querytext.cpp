#include "querytext/Rules.h"
#include "querytext/Statement.h"
#include "querytext/StringList.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using namespace querytext;

namespace {

// The data tables use Qt types, which QTest can store as columns; the functions under test take
// standard ones. The bytes are copied unchanged, so UTF-8 and broken sequences arrive as written
// in the table.
std::vector<std::string> toLines(const QByteArrayList &list)
{
    std::vector<std::string> lines;
    for (const QByteArray &line : list)
        lines.push_back(line.toStdString());
    return lines;
}

// The way back, so that results can be compared with the Qt lists of the tables.
QByteArrayList toList(const std::vector<std::string> &lines)
{
    QByteArrayList list;
    for (const std::string &line : lines)
        list.append(QByteArray::fromStdString(line));
    return list;
}

// An editor that keeps one plain text, as the real one does: writing puts a line break after
// every line, reading splits the text at the typed line breaks.
class TextEditor final : public EditorLines
{
public:
    explicit TextEditor(std::string text = {}) : m_text(std::move(text)) {}
    int count() const override { return static_cast<int>(splitTypedLines(m_text).size()); }
    std::string line(int index) const override { return splitTypedLines(m_text).at(static_cast<std::size_t>(index)); }
    void replaceAll(const std::vector<std::string> &lines) override
    {
        m_text.clear();
        for (const std::string &line : lines)
            m_text += line + "\n";
    }
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};

// Records how often the list announced a change and what it held at each announcement.
struct ChangeRecorder
{
    // The callback keeps the addresses of this recorder and of the list, so neither may be copied
    // or moved elsewhere in its place, and the list must not change once the recorder is gone. The
    // tests declare the recorder after the list and let both end together.
    explicit ChangeRecorder(StringList &list)
    {
        list.setOnChange([this, &list] { seen.push_back(list.lines()); });
    }
    // One full copy of the lines per notice: the size is the number of notices, the last entry the
    // state announced last.
    std::vector<std::vector<std::string>> seen;
};

// The database's own string literal, as the caller of filterClause writes it.
std::string sqlLiteral(const std::string &text)
{
    // Apostrophes are doubled and all else is copied: %O'Neil% becomes '%O''Neil%'.
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'')
            literal += '\'';
    }
    return literal + "'";
}

}  // namespace

// QTest runs the private slots as tests, and a slot ending in _data supplies the rows for the one
// it is named after. Several slots share their name with the function they test and hide it inside
// the class, so those calls need the querytext:: prefix; without it they would name the slot.
class TestQueryText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writingAMissingLineFails_data();
    void writingAMissingLineFails();
    void changesAreAnnouncedAfterwards();
    void conditionRules_data();
    void conditionRules();
    void fillFromEditor_data();
    void fillFromEditor();
    void refreshThenFillGivesTheSameLines();
    void splitTypedLines_data();
    void splitTypedLines();
    void joinLines();
    void scanParameters_data();
    void scanParameters();
    void clauses_data();
    void clauses();
    void largeTextStaysLinear();
};

void TestQueryText::writingAMissingLineFails_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<int>("index");

    // The rows cover the first index past the end (0 of none, 2 of two), one far beyond it, and a
    // negative one.
    QTest::newRow("empty list, index 0") << QByteArrayList{} << 0;
    QTest::newRow("two lines, index 2") << QByteArrayList{"a", "b"} << 2;
    QTest::newRow("two lines, index 7") << QByteArrayList{"a", "b"} << 7;
    QTest::newRow("two lines, index -1") << QByteArrayList{"a", "b"} << -1;
}

void TestQueryText::writingAMissingLineFails()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(int, index);

    StringList list(toLines(lines));
    ChangeRecorder recorder(list);
    try {
        list.set(index, "x");
        // Reached only if set() threw nothing. The handler below takes ListIndexError alone, so an
        // exception of another type is not mistaken for the expected one.
        QFAIL("writing a missing line must fail");
    } catch (const ListIndexError &error) {
        QCOMPARE(error.index(), index);
        QCOMPARE(QByteArray(error.what()), "List index out of bounds (" + QByteArray::number(index) + ")");
    }
    // The failed write must leave no trace: the lines are the same, the list has not grown to
    // reach the index, and no notice went out.
    QCOMPARE(toList(list.lines()), lines);
    QVERIFY(recorder.seen.empty());

    // Reading a missing line fails the same way.
    QVERIFY_THROWS_EXCEPTION(ListIndexError, list.at(index));
}

void TestQueryText::changesAreAnnouncedAfterwards()
{
    StringList list;
    ChangeRecorder recorder(list);

    list.clear();  // nothing to remove: no notice
    QVERIFY(recorder.seen.empty());
    list.assign({});
    QVERIFY(recorder.seen.empty());

    list.add("a");
    list.add("");
    list.set(1, "b");
    list.assign({"x", "y", "z"});
    list.clear();
    list.clear();

    // Each notice sees the list as the change left it; the second clear made none.
    const std::vector<std::vector<std::string>> expected{{"a"}, {"a", ""}, {"a", "b"}, {"x", "y", "z"}, {}};
    QCOMPARE(recorder.seen, expected);
}

void TestQueryText::conditionRules_data()
{
    QTest::addColumn<bool>("isSet");  // set the condition line to "C", else blank it
    QTest::addColumn<QByteArrayList>("before");
    QTest::addColumn<QByteArrayList>("after");

    const QByteArrayList five{"SELECT *", "FROM t", "WHERE x=1", "ORDER BY y", ""};

    QTest::newRow("blank, no line") << false << QByteArrayList{} << QByteArrayList{};
    QTest::newRow("blank, one line") << false << QByteArrayList{"a"} << QByteArrayList{"a"};
    QTest::newRow("blank, two lines") << false << QByteArrayList{"a", "b"} << QByteArrayList{"a", "b"};
    QTest::newRow("blank, three lines") << false << QByteArrayList{"a", "b", "c"} << QByteArrayList{"a", "b", " "};
    QTest::newRow("blank, five lines") << false << five << QByteArrayList{"SELECT *", "FROM t", " ", "ORDER BY y", ""};
    QTest::newRow("blank, already blank") << false << QByteArrayList{"a", "b", " "} << QByteArrayList{"a", "b", " "};

    QTest::newRow("set, no line") << true << QByteArrayList{} << QByteArrayList{" ", " ", "C"};
    QTest::newRow("set, one line") << true << QByteArrayList{"a"} << QByteArrayList{"a", " ", "C"};
    QTest::newRow("set, two lines") << true << QByteArrayList{"a", "b"} << QByteArrayList{"a", "b", "C"};
    QTest::newRow("set, three lines") << true << QByteArrayList{"a", "b", "c"} << QByteArrayList{"a", "b", "C"};
    QTest::newRow("set, five lines") << true << five << QByteArrayList{"SELECT *", "FROM t", "C", "ORDER BY y", ""};
}

void TestQueryText::conditionRules()
{
    QFETCH(bool, isSet);
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArrayList, after);

    StringList list(toLines(before));
    // Attached after the list has its lines, so that only the rule's own notices are recorded.
    ChangeRecorder recorder(list);
    if (isSet)
        setCondition(list, "C");
    else
        blankCondition(list);

    QCOMPARE(toList(list.lines()), after);
    // A rule that changed the text must have told the query, whose statement is now stale;
    // one that left fewer than three lines alone must not have closed it.
    if (isSet || before.size() > 2)
        QVERIFY(!recorder.seen.empty());
    else
        QVERIFY(recorder.seen.empty());
    // Only the last notice has to show the final text; how many came before it is left open. The
    // check also keeps back() from being called on an empty vector, which is undefined.
    if (!recorder.seen.empty())
        QCOMPARE(toList(recorder.seen.back()), after);
}

void TestQueryText::fillFromEditor_data()
{
    QTest::addColumn<QByteArray>("editorText");
    QTest::addColumn<QByteArrayList>("queryText");

    QTest::newRow("empty editor") << QByteArray() << QByteArrayList{};
    QTest::newRow("template") << QByteArray("SELECT *\nFROM t\nWHERE <умова>")
                              << QByteArrayList{"SELECT *", "FROM t", "WHERE <умова>"};
    QTest::newRow("one break at the end") << QByteArray("a\n") << QByteArrayList{"a"};
    QTest::newRow("two breaks at the end") << QByteArray("a\n\n") << QByteArrayList{"a", ""};
    QTest::newRow("blank and spaced lines kept")
        << QByteArray("  a \n\n \n\tb") << QByteArrayList{"  a ", "", " ", "\tb"};
}

void TestQueryText::fillFromEditor()
{
    QFETCH(QByteArray, editorText);
    QFETCH(QByteArrayList, queryText);

    // The query text held an earlier statement: it is replaced, not extended.
    StringList list({"old 1", "old 2", "old 3", "old 4"});
    ChangeRecorder recorder(list);
    TextEditor editor(editorText.toStdString());
    querytext::fillFromEditor(editor, list);

    QCOMPARE(toList(list.lines()), queryText);
    // Holds for the empty editor too: removing the four old lines is a change, so a notice is due.
    QVERIFY(!recorder.seen.empty());
    QCOMPARE(toList(recorder.seen.back()), queryText);
}

void TestQueryText::refreshThenFillGivesTheSameLines()
{
    StringList list({"SELECT *", "FROM t", "WHERE a='x'", "ORDER BY 1"});
    blankCondition(list);
    TextEditor editor("text the user typed since");
    refreshEditor(list, editor);
    // The text typed before is gone, and the blanked condition is still a line of its own, holding
    // one space between two breaks.
    QCOMPARE(editor.text(), std::string("SELECT *\nFROM t\n \nORDER BY 1\n"));
    QCOMPARE(editor.line(2), std::string(" "));

    // An empty last line survives the trip through the editor's text.
    StringList withEmptyLast({"a", ""});
    refreshEditor(withEmptyLast, editor);
    StringList back;
    querytext::fillFromEditor(editor, back);
    // {"a", ""} went through the editor as "a\n\n"; the second break is what brings the empty line
    // back.
    QCOMPARE(back.lines(), withEmptyLast.lines());

    // An empty query text empties the editor.
    refreshEditor(StringList(), editor);
    // No lines are written as an empty text, which counts as zero lines; a list holding one empty
    // line would be written as "\n" and count as one.
    QCOMPARE(editor.count(), 0);
}

void TestQueryText::splitTypedLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("empty") << QByteArray() << QByteArrayList{};
    QTest::newRow("no break") << QByteArray("a") << QByteArrayList{"a"};
    QTest::newRow("only a break") << QByteArray("\n") << QByteArrayList{""};
    QTest::newRow("LF at end") << QByteArray("a\n") << QByteArrayList{"a"};
    QTest::newRow("two LF at end") << QByteArray("a\n\n") << QByteArrayList{"a", ""};
    QTest::newRow("CR LF is one break") << QByteArray("a\r\nb\r\n") << QByteArrayList{"a", "b"};
    // Only CR followed by LF is a pair. In the reverse order each ends a line, which leaves an
    // empty one between "a" and "b".
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("lone CR") << QByteArray("a\rb\r") << QByteArrayList{"a", "b"};
    // The first CR stands alone and ends "a"; the second pairs with the LF and ends an empty line.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArrayList{"a", "", "b"};
    // The paragraph and line separators are three bytes in UTF-8, E2 80 A9 and E2 80 A8, and each
    // counts as one break.
    QTest::newRow("paragraph separator") << QByteArray("a\u2029b\u2029") << QByteArrayList{"a", "b"};
    QTest::newRow("line separator") << QByteArray("a\u2028b") << QByteArrayList{"a", "b"};
    QTest::newRow("mixed breaks") << QByteArray("1\n2\r\n3\r4\u20295") << QByteArrayList{"1", "2", "3", "4", "5"};
    // U+2026 and U+2027 begin with the same two bytes as the separators and differ only in the
    // third, so a split that looked at E2 80 alone would cut them.
    QTest::newRow("other E2 80 characters stay") << QByteArray("a\u2026b\u2027") << QByteArrayList{"a\u2026b\u2027"};
    // The text stops where the third byte would be: the two bytes stay in the line as they are,
    // and nothing may be read past the end.
    QTest::newRow("truncated E2 80 at end") << QByteArray("a\xE2\x80") << QByteArrayList{"a\xE2\x80"};
    QTest::newRow("Cyrillic") << QByteArray("Пошук\nФільтр") << QByteArrayList{"Пошук", "Фільтр"};
}

void TestQueryText::splitTypedLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, lines);

    QCOMPARE(toList(querytext::splitTypedLines(text.toStdString())), lines);
}

void TestQueryText::joinLines()
{
    QCOMPARE(querytext::joinLines({}), std::string());
    // Every line gets CR LF, the last included, so one empty line differs from no lines at all.
    QCOMPARE(querytext::joinLines({""}), std::string("\r\n"));
    QCOMPARE(querytext::joinLines({"SELECT *", "FROM t"}), std::string("SELECT *\r\nFROM t\r\n"));

    // A marker that ends its line ends at the line break the join puts there.
    const Statement statement = buildStatement(StringList({"SELECT * FROM t", "WHERE a=:v", "AND b=1"}));
    // The CR after :v ends the name. Were the lines joined without a break, the name would run on
    // into the next line's text.
    QCOMPARE(statement.text, std::string("SELECT * FROM t\r\nWHERE a=?\r\nAND b=1\r\n"));
    QCOMPARE(statement.parameters, std::vector<std::string>{"v"});
}

void TestQueryText::scanParameters_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("parameters");

    QTest::newRow("no colon") << QByteArray("SELECT 1") << QByteArray("SELECT 1") << QByteArrayList{};
    QTest::newRow("marker before space") << QByteArray("a=:v AND") << QByteArray("a=? AND") << QByteArrayList{"v"};
    QTest::newRow("names end at , ; )") << QByteArray("f(:a,:b);:c)") << QByteArray("f(?,?);?)")
                                        << QByteArrayList{"a", "b", "c"};
    QTest::newRow("name ends at CR and LF")
        << QByteArray(":a\r:b\n") << QByteArray("?\r?\n") << QByteArrayList{"a", "b"};
    QTest::newRow("name ends at tab") << QByteArray(":a\tAND") << QByteArray("?\tAND") << QByteArrayList{"a"};
    QTest::newRow("marker at end of text") << QByteArray("x=:last") << QByteArray("x=?") << QByteArrayList{"last"};
    QTest::newRow("name holds = ( and quotes")
        << QByteArray(":a=b(c'd ") << QByteArray("? ") << QByteArrayList{"a=b(c'd"};
    QTest::newRow("duplicates kept in order")
        << QByteArray(":v :w :v") << QByteArray("? ? ?") << QByteArrayList{"v", "w", "v"};
    QTest::newRow("colon between spaces: empty name")
        << QByteArray("a : b") << QByteArray("a ? b") << QByteArrayList{""};
    QTest::newRow("lone colon at end: empty name") << QByteArray("a:") << QByteArray("a?") << QByteArrayList{""};
    QTest::newRow("colon before comma: empty name") << QByteArray(":,") << QByteArray("?,") << QByteArrayList{""};
    QTest::newRow("doubled colon between letters") << QByteArray("a::b") << QByteArray("a:b") << QByteArrayList{};
    QTest::newRow("cast with doubled colon") << QByteArray("x::int") << QByteArray("x:int") << QByteArrayList{};
    QTest::newRow("three colons") << QByteArray(":::v") << QByteArray(":?") << QByteArrayList{"v"};
    QTest::newRow("four colons") << QByteArray("::::") << QByteArray("::") << QByteArrayList{};
    QTest::newRow("quoted time") << QByteArray("t='12:30'") << QByteArray("t='12:30'") << QByteArrayList{};
    QTest::newRow("unquoted time") << QByteArray(" WHERE T=12:30\r\n") << QByteArray(" WHERE T=12?\r\n")
                                   << QByteArrayList{"30"};
    QTest::newRow("double-quoted colon") << QByteArray("\"a:b\" :c") << QByteArray("\"a:b\" ?") << QByteArrayList{"c"};
    QTest::newRow("grave-quoted colon") << QByteArray("`a:b`:c") << QByteArray("`a:b`?") << QByteArrayList{"c"};
    QTest::newRow("doubled colon inside quotes copied")
        << QByteArray("'a::b'") << QByteArray("'a::b'") << QByteArrayList{};
    // Any quote character closes the literal, whichever one opened it; a quote right after a
    // marker belongs to the name and toggles nothing.
    QTest::newRow("apostrophe closed by double quote")
        << QByteArray("'a\":b'") << QByteArray("'a\"?") << QByteArrayList{"b'"};
    QTest::newRow("double quote closed by grave")
        << QByteArray("\"x`:y :z\"") << QByteArray("\"x`? ?") << QByteArrayList{"y", "z\""};
    QTest::newRow("doubled apostrophe reopens")
        << QByteArray("'it''s:x' :y") << QByteArray("'it''s:x' ?") << QByteArrayList{"y"};
    QTest::newRow("unclosed quote to the end")
        << QByteArray("'a :b\r\n:c") << QByteArray("'a :b\r\n:c") << QByteArrayList{};
    QTest::newRow("question mark in input stays")
        << QByteArray("'?' ? :p") << QByteArray("'?' ? ?") << QByteArrayList{"p"};
    QTest::newRow("Cyrillic name") << QByteArray("a=:імʼя)") << QByteArray("a=?)") << QByteArrayList{"імʼя"};
}

void TestQueryText::scanParameters()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, parameters);

    const Statement statement = querytext::scanParameters(input.toStdString());
    QCOMPARE(QByteArray::fromStdString(statement.text), text);
    QCOMPARE(toList(statement.parameters), parameters);
}

void TestQueryText::clauses_data()
{
    QTest::addColumn<bool>("isFilter");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("clause");

    QTest::newRow("search, quoted text") << false << QByteArray("CITY") << QByteArray("'Lviv'")
                                         << QByteArray(" WHERE CITY='Lviv'");
    QTest::newRow("search, number") << false << QByteArray("ID") << QByteArray("42") << QByteArray(" WHERE ID=42");
    QTest::newRow("search, empty") << false << QByteArray("ID") << QByteArray() << QByteArray(" WHERE ID=");
    QTest::newRow("search, spaces kept") << false << QByteArray("ID") << QByteArray(" 4 ")
                                         << QByteArray(" WHERE ID= 4 ");
    QTest::newRow("filter") << true << QByteArray("CITY") << QByteArray("Lv") << QByteArray(" WHERE CITY LIKE '%Lv%'");
    QTest::newRow("filter, empty") << true << QByteArray("CITY") << QByteArray() << QByteArray(" WHERE CITY LIKE '%%'");
    QTest::newRow("filter, spaces kept") << true << QByteArray("CITY") << QByteArray(" Lv ")
                                         << QByteArray(" WHERE CITY LIKE '% Lv %'");
    QTest::newRow("filter, quote goes through the literal")
        << true << QByteArray("NAME") << QByteArray("O'Neil") << QByteArray(" WHERE NAME LIKE '%O''Neil%'");
    QTest::newRow("filter, Cyrillic") << true << QByteArray("МІСТО") << QByteArray("Льв")
                                      << QByteArray(" WHERE МІСТО LIKE '%Льв%'");
}

void TestQueryText::clauses()
{
    QFETCH(bool, isFilter);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, clause);

    const std::string built = isFilter
                                  ? filterClause(field.toStdString(), sqlLiteral(filterPattern(typed.toStdString())))
                                  : searchClause(field.toStdString(), typed.toStdString());
    QCOMPARE(QByteArray::fromStdString(built), clause);
}

void TestQueryText::largeTextStaysLinear()
{
    // A statement of N lines, with markers, quotes and doubled colons on every line: 10 MB at
    // 100,000 lines. Linear work takes ten times as long on ten times the lines; anything
    // quadratic, a hundred times. Each size's time is the least of three runs, so a machine
    // busy with other work slows both sizes alike and does not decide the ratio.
    const std::string line = "SELECT a, 'x:y' FROM t WHERE b=:p AND c::text = `q` " + std::string(48, 'z');
    const auto leastTime = [&line](int lineCount) {
        std::string editorText;
        editorText.reserve(static_cast<std::size_t>(lineCount) * (line.size() + 1));
        for (int i = 0; i < lineCount; ++i)
            editorText += line + "\n";
        qint64 least = std::numeric_limits<qint64>::max();
        for (int run = 0; run < 3; ++run) {
            QElapsedTimer timer;
            timer.start();
            TextEditor editor(editorText);
            StringList list;
            int notices = 0;
            list.setOnChange([&notices] { ++notices; });
            const std::vector<std::string> lines = querytext::splitTypedLines(editor.text());
            list.assign(lines);
            setCondition(list, " WHERE b=1");
            const Statement statement = buildStatement(list);
            least = std::min(least, timer.nsecsElapsed());

            if (list.count() != lineCount || statement.parameters.size() != std::size_t(lineCount - 1) || notices > 2)
                return qint64(-1);
        }
        return least;
    };
    const qint64 small = leastTime(10'000);
    const qint64 large = leastTime(100'000);
    QVERIFY2(small > 0 && large > 0, "the lines, their parameters or the change notices came out wrong");
    const double ratio = double(large) / double(small);
    qInfo("10,000 lines: %.1f ms, 100,000 lines: %.1f ms, ratio %.1f", small / 1e6, large / 1e6, ratio);
    QVERIFY2(ratio < 35, QByteArray::number(ratio, 'f', 1).constData());
}

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestQueryText)
#include "tst_querytext.moc"
