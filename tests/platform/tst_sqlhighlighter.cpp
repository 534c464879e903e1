// The editor's SQL colours: the stretches each kind covers for a table of statements, markers
// exactly where the statement text scan finds them, and the colouring of the editor itself —
// the lines shown get colours, the text and its undo history do not change.

#include "platform/Memo.h"
#include "platform/SqlHighlighter.h"
#include "querytext/Statement.h"

#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

namespace {

using Kind = SqlHighlighter::Kind;

QChar letterOf(Kind kind)
{
    switch (kind) {
    case Kind::Keyword:
        return u'K';
    case Kind::String:
        return u'S';
    case Kind::Comment:
        return u'C';
    case Kind::Number:
        return u'N';
    case Kind::Marker:
        return u'M';
    }
    return u'?';
}

// Each line as its colours: one letter per character (K keyword, S string, C comment, N number,
// M marker, '.' plain), lines separated by '|'.
QString paint(const QStringList &lines, std::vector<QString> *markers = nullptr)
{
    QStringList painted;
    int state = SqlHighlighter::Plain;
    for (const QString &line : lines) {
        std::vector<SqlHighlighter::Span> spans;
        state = SqlHighlighter::scanLine(line, state, &spans);
        QString out(line.size(), u'.');
        for (const auto &span : spans) {
            for (int i = span.start; i < span.start + span.length; ++i)
                out[i] = letterOf(span.kind);
            if (span.kind == Kind::Marker && markers)
                markers->push_back(line.mid(span.start + 1, span.length - 1));
        }
        painted << out;
    }
    return painted.join(u'|');
}

}  // namespace

class SqlHighlighterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void spans_data();
    void spans();
    void editorColoursTheLinesShown();
};

void SqlHighlighterTest::spans_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("colours");

    QTest::newRow("keywords, any case") << QStringList{"select a From t"} << "KKKKKK...KKKK..";
    QTest::newRow("not inside a word") << QStringList{"selected fromage"} << "................";
    QTest::newRow("numbers") << QStringList{"x1 = 12.5e-3 + .5"} << ".....NNNNNNN...NN";
    QTest::newRow("three quotes") << QStringList{"'a' \"b\" `c`"} << "SSS.SSS.SSS";
    // The scan has one literal for all three: any of them closes what another opened.
    QTest::newRow("a quote closes another") << QStringList{"'a\"b'"} << "SSS.S";
    QTest::newRow("doubled quote") << QStringList{"'it''s'"} << "SSSSSSS";
    QTest::newRow("literal over lines") << QStringList{"'one", "two' x"} << "SSSS|SSSS..";
    QTest::newRow("marker") << QStringList{"id = :id AND n=:n,:m)"} << ".....MMM.KKK...MM.MM.";
    QTest::newRow("marker name to the separator") << QStringList{"a=:x+y\t:z;"} << "..MMMM.MM.";
    QTest::newRow("marker at the line end") << QStringList{"a = :"} << "....M";
    QTest::newRow("double colon is none") << QStringList{"x::int"} << "...KKK";
    QTest::newRow("no marker in a literal") << QStringList{"':a' :b"} << "SSSS.MM";
    QTest::newRow("quote inside a marker name") << QStringList{":a'b c"} << "MMMM..";
    QTest::newRow("line comment") << QStringList{"1 -- select", "2"} << "N.CCCCCCCCC|N";
    QTest::newRow("block comment") << QStringList{"a /* x", "y */ 3"} << "..CCCC|CCCC.N";
    QTest::newRow("comment markers in a literal") << QStringList{"'--' '/*'"} << "SSSS.SSSS";
    // Under a comment the scan still reads: its marker shows, and its quote opens a literal.
    QTest::newRow("marker in a comment") << QStringList{"-- :a ok"} << "CCCMMCCC";
    QTest::newRow("quote in a comment") << QStringList{"-- it's", "select :a"} << "CCCCCCC|SSSSSSSSS";
}

void SqlHighlighterTest::spans()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, colours);
    std::vector<QString> markers;
    QCOMPARE(paint(lines, &markers), colours);

    // The markers shown are the scan's parameters, in order.
    std::vector<std::string> joined;
    for (const QString &line : lines)
        joined.push_back(line.toStdString());
    const querytext::Statement statement = querytext::scanParameters(querytext::joinLines(joined));
    std::vector<QString> parameters;
    for (const std::string &name : statement.parameters)
        parameters.push_back(QString::fromStdString(name));
    QCOMPARE(markers, parameters);
}

void SqlHighlighterTest::editorColoursTheLinesShown()
{
    TMemo memo;
    memo.resize(400, 200);
    QString text;
    for (int i = 0; i < 2000; ++i)
        text += QStringLiteral("SELECT 'a', :p%1 -- row\n").arg(i);
    memo.setPlainText(text);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    memo.viewport()->repaint();

    const QTextBlock first = memo.document()->firstBlock();
    QVERIFY(!first.layout()->formats().isEmpty());
    const QTextBlock far = memo.document()->findBlockByNumber(1500);
    QVERIFY(far.layout()->formats().isEmpty());  // not shown, not coloured

    memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum());
    memo.viewport()->repaint();
    QVERIFY(!memo.document()->lastBlock().previous().layout()->formats().isEmpty());

    // Colouring lays the shown lines out anew once; the paint that follows finds them coloured
    // and changes nothing, so the editor does not keep repainting itself.
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    memo.viewport()->installEventFilter(&counter);
    memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum() / 2);  // lines not coloured yet
    QTest::qWait(300);
    QVERIFY(counter.paints >= 1);
    QVERIFY2(counter.paints <= 3, qPrintable(QString::number(counter.paints)));
    QVERIFY(!memo.document()->findBlockByNumber(1000).layout()->formats().isEmpty());
    memo.viewport()->removeEventFilter(&counter);

    // Display only: the text, its lines and the undo history are as they were.
    QCOMPARE(memo.toPlainText(), text);
    QCOMPARE(memo.document()->availableUndoSteps(), 0);
    QVERIFY(!memo.document()->isModified());
    QCOMPARE(memo.Lines().count(), 2000);

    // A quote typed above changes the colours of the lines below it once they are shown.
    memo.verticalScrollBar()->setValue(0);
    QTextCursor cursor(memo.document());
    cursor.insertText(QStringLiteral("'"));
    memo.viewport()->repaint();
    const QList<QTextLayout::FormatRange> second = memo.document()->findBlockByNumber(1).layout()->formats();
    // "SELECT '" is inside the literal now, its keyword no longer one.
    QVERIFY(!second.isEmpty());
    QCOMPARE(second.first().start, 0);
    QCOMPARE(second.first().length, 8);
    QCOMPARE(second.first().format.foreground().color(), memo.palette().color(QPalette::LinkVisited));
    QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo.toPlainText(), text);
}

QTEST_MAIN(SqlHighlighterTest)
#include "tst_sqlhighlighter.moc"
