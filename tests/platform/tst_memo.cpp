#include "platform/Memo.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QVBoxLayout>

#include <string>
#include <vector>

using Lines = std::vector<std::string>;
// QFETCH and addColumn carry values in QVariant, which needs the type declared. The macro has to
// stand at global scope, before the first use.
Q_DECLARE_METATYPE(Lines)

namespace {

Lines readLines(const TMemo &memo)
{
    Lines lines;
    const querytext::EditorLines &editor = memo.Lines();
    for (int index = 0; index < editor.count(); ++index)
        lines.push_back(editor.line(index));
    return lines;
}

}  // namespace

class TestMemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typedLines_data();
    void typedLines();
    void wrappingDoesNotSplitLines();
    void replaceAllIsOneUndoableEdit();
    void replaceAllWithNoLinesEmptiesTheText();
    void keysEnterShiftEnterAndTab();
    void readingManyLinesStaysLinear();
    void aLongWordIsLaidOutInBoundedTime();
};

// The rows share one rule: a break ends a line instead of separating two. So "a\nb\n" and "a\nb"
// both have two lines, "\n" has one empty line and an empty text has none.
void TestMemo::typedLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Lines>("lines");
    QTest::newRow("empty") << "" << Lines{};
    QTest::newRow("one line, no break") << "select 1" << Lines{"select 1"};
    QTest::newRow("last break not a line") << "a\nb\n" << Lines{"a", "b"};
    QTest::newRow("no last break") << "a\nb" << Lines{"a", "b"};
    QTest::newRow("only a break") << "\n" << Lines{""};
    QTest::newRow("empty line inside") << "a\n\nc\n" << Lines{"a", "", "c"};
    QTest::newRow("two breaks at the end") << "a\n\n" << Lines{"a", ""};
    QTest::newRow("spaces kept") << "  x  \n \n" << Lines{"  x  ", " "};
    QTest::newRow("cyrillic") << "SELECT * FROM Міста\nWHERE Назва = 'Київ'\n"
                              << Lines{"SELECT * FROM Міста", "WHERE Назва = 'Київ'"};
    // Qt's toPlainText turns a no-break space into an ordinary one, so lines taken from it would
    // fail this row.
    QTest::newRow("no-break space stays") << QString::fromUtf8("a\u00a0b") << Lines{"a\u00a0b"};
    // U+2028 is how Qt's text documents store a soft break within one paragraph. It must split
    // lines like an ordinary break.
    QTest::newRow("soft line separator breaks") << QStringView(u"a\u2028b").toString() << Lines{"a", "b"};
}

void TestMemo::typedLines()
{
    QFETCH(QString, text);
    QFETCH(Lines, lines);
    TMemo memo;
    memo.setPlainText(text);
    QCOMPARE(readLines(memo), lines);
}

void TestMemo::wrappingDoesNotSplitLines()
{
    TMemo memo;
    QVERIFY(memo.WordWrap());
    memo.resize(120, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    const std::string longLine(400, 'w');
    const QString text = QString::fromStdString("select " + longLine + " from t\nwhere 1 = 1\n");
    memo.setPlainText(text);
    // A plain text layout gives its height in lines, not pixels. Two breaks make three blocks, the
    // last one empty, so a height above 3 means that something has wrapped. The check is repeated
    // until the layout has caught up.
    QTRY_VERIFY(memo.document()->documentLayout()->documentSize().height() > 3);
    QVERIFY(memo.document()->firstBlock().layout()->lineCount() > 1);  // wraps on screen
    QCOMPARE(readLines(memo), (Lines{"select " + longLine + " from t", "where 1 = 1"}));

    memo.setWordWrap(false);
    QVERIFY(!memo.WordWrap());
    QCOMPARE(memo.lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(memo.Lines().count(), 2);
}

void TestMemo::replaceAllIsOneUndoableEdit()
{
    TMemo memo;
    memo.setPlainText(QStringLiteral("typed by hand\nsecond"));
    QCOMPARE(memo.Lines().count(), 2);  // reads (and keeps) the lines before the change
    memo.Lines().replaceAll({"SELECT *", "FROM Міста", "WHERE Назва LIKE '%ки%'"});
    // Each line is written with a break after it, the last one included, so reading the text back
    // gives the same three lines.
    QCOMPARE(memo.toPlainText(), QStringLiteral("SELECT *\nFROM Міста\nWHERE Назва LIKE '%ки%'\n"));
    QCOMPARE(readLines(memo), (Lines{"SELECT *", "FROM Міста", "WHERE Назва LIKE '%ки%'"}));

    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    memo.setFocus();
    // A single Ctrl+Z must bring back the whole earlier text, including its missing last break. If
    // replaceAll deleted and inserted as two edits, one undo would stop halfway.
    QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo.toPlainText(), QStringLiteral("typed by hand\nsecond"));
    QCOMPARE(memo.Lines().count(), 2);
    QCOMPARE(memo.Lines().line(0), std::string("typed by hand"));
}

void TestMemo::replaceAllWithNoLinesEmptiesTheText()
{
    TMemo memo;
    memo.setPlainText(QStringLiteral("x"));
    memo.Lines().replaceAll({});
    QCOMPARE(memo.toPlainText(), QString());
    QCOMPARE(memo.Lines().count(), 0);
    // No lines and one empty line are different: the first gives an empty text and count 0, the
    // second gives "\n" and count 1.
    memo.Lines().replaceAll({""});
    QCOMPARE(memo.toPlainText(), QStringLiteral("\n"));
    QCOMPARE(memo.Lines().count(), 1);
}

void TestMemo::keysEnterShiftEnterAndTab()
{
    // The second widget gives Tab somewhere to go. The window owns the memo, the edit and the
    // layout, so they are destroyed with it.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *memo = new TMemo(&window);
    auto *next = new QLineEdit(&window);
    layout->addWidget(memo);
    layout->addWidget(next);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    memo->setFocus();

    QTest::keyClicks(memo, QStringLiteral("ab"));
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, QStringLiteral("cd"));
    QTest::keyClick(memo, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(memo, QStringLiteral("ef"));
    QTest::keyClick(memo, Qt::Key_Enter, Qt::KeypadModifier);
    // A key that only types a line feed, as synthetic keyboards send for "\n".
    QTest::keyClicks(memo, QStringLiteral("gh"));
    QKeyEvent lineFeed(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("\n"));
    QApplication::sendEvent(memo, &lineFeed);
    // Return, Shift+Return, keypad Enter and the bare line feed must all end a line in the same
    // way. The break after "gh" starts no fifth line.
    QCOMPARE(readLines(*memo), (Lines{"ab", "cd", "ef", "gh"}));
    QCOMPARE(memo->toPlainText(), QStringLiteral("ab\ncd\nef\ngh\n"));

    QTest::keyClick(memo, Qt::Key_Tab);
    QVERIFY(!memo->toPlainText().contains(QLatin1Char('\t')));
    QVERIFY(next->hasFocus());
}

void TestMemo::readingManyLinesStaysLinear()
{
    TMemo memo;
    QString text;
    for (int index = 0; index < 100000; ++index)
        text += QStringLiteral("line %1\n").arg(index);
    memo.setPlainText(text);
    QElapsedTimer timer;
    timer.start();
    // Taken once and used to the end of the test, also after the edit below. The timer is already
    // running, so any work done on the first read is counted.
    const querytext::EditorLines &lines = memo.Lines();
    std::size_t total = 0;
    for (int index = 0; index < lines.count(); ++index)
        total += lines.line(index).size();
    QCOMPARE(lines.count(), 100000);
    QCOMPARE(lines.line(99999), std::string("line 99999"));
    QVERIFY(total > 0);
    // Splitting the whole text for every line would take minutes.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

    // A change after reading is seen.
    QTextCursor cursor(memo.document());
    // A new cursor stands at position 0, so the text goes in front of the first line. The change
    // is made on the document, not through the memo's own methods, and must still be noticed.
    cursor.insertText(QStringLiteral("new first\n"));
    QCOMPARE(lines.count(), 100001);
    QCOMPARE(lines.line(0), std::string("new first"));
}

void TestMemo::aLongWordIsLaidOutInBoundedTime()
{
    TMemo memo;
    memo.resize(601, 153);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    QCOMPARE(memo.wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);

    // A pasted megabyte without a space (a hex dump, say): wrapping it only where a word ends
    // would take Qt over a minute. It is laid out in about the time the same megabyte in words of
    // eight takes in another editor just before (a busy machine slows both alike).
    const auto layoutMs = [](TMemo &editor, const QString &text) {
        QElapsedTimer timer;
        timer.start();
        editor.insertPlainText(text);
        QApplication::processEvents();
        editor.document()->documentLayout()->documentSize();
        return timer.elapsed();
    };
    QString words;
    for (int i = 0; i < 1024 * 1024 / 8; ++i)
        words += QStringLiteral("xxxxxxx ");
    TMemo other;
    other.resize(memo.size());
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    const qint64 wordsMs = layoutMs(other, words);
    const QString word(1024 * 1024, QLatin1Char('x'));
    const qint64 wordMs = layoutMs(memo, word);
    qInfo("one word of 1 MB: %lld ms, 1 MB of words: %lld ms", wordMs, wordsMs);
    QVERIFY2(wordMs < 10 * wordsMs + 100, qPrintable(QStringLiteral("%1 ms, words %2 ms").arg(wordMs).arg(wordsMs)));
    QCOMPARE(memo.Lines().count(), 1);
    QCOMPARE(memo.Lines().line(0).size(), std::size_t(word.size()));

    // A short text again keeps its words whole.
    memo.setPlainText(QStringLiteral("SELECT name\nFROM cities\n"));
    QCOMPARE(memo.wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
}

QTEST_MAIN(TestMemo)
#include "tst_memo.moc"
