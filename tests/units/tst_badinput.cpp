// Hostile editor and dialog texts through the real main window over SQLite: each gives a clear
// error or the right rows, within a few seconds, and a failure leaves the editor's text as it was.

#include "support/FormFixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// Three names: plain, with an apostrophe, with a double quote.
const char *const table = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);\n"
                          "INSERT INTO t VALUES (1, 'a'), (2, 'b''c'), (3, 'x\"y');\n";

// Gives all three rows in id order, so a row absent after a search or filter was removed by the
// typed text. It also serves as the check that the window still works at the end of hostileText.
const QString baseQuery = QStringLiteral("SELECT id, name\nFROM t\nWHERE 1 = 1\nORDER BY id");

// A hostile text costs at most this many times what the same machine takes, just before, to
// show the same text in another editor of the window's kind and size and read it back plus to
// run an ordinary statement from the window (the editor's own layout of such texts is the
// editor's tests' concern; this bound is for everything the command does beyond it): linear work comes out at a few
// times that, a quadratic pass over megabytes at thousands. Both sides slow down alike on a busy machine or under the
// sanitizers.
constexpr qint64 stepBoundTimes = 30;

// The least of two runs of an editor's work on the text, in milliseconds: an editor like the
// window's, shown, laid out and read back.
qint64 plainEditorMs(const QString &text, const TMemo &like)
{
    qint64 least = std::numeric_limits<qint64>::max();
    for (int run = 0; run < 2; ++run) {
        TMemo editor;
        editor.setWordWrap(like.WordWrap());
        editor.setFont(like.font());
        editor.resize(like.size());
        editor.show();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        editor.setPlainText(text);
        QApplication::processEvents();
        const QString back = editor.toPlainText();
        least = std::min(least, timer.elapsed());
        QTEST_ASSERT(back.size() <= text.size());
    }
    return least;
}

// Rows means no message box and an open query. ErrorBox is the program's fixed text and caption
// over a blank grid, as for a refused editor statement. GeneralError is a box under the
// application's title whose text starts with "Query1: ", as for a refused search or filter.
enum class Outcome { Rows, ErrorBox, GeneralError };

// Reserving the full size first keeps the text from being reallocated as it grows to megabytes.
QString repeated(const QString &piece, int times)
{
    QString text;
    text.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

}  // namespace

// Lets a QVariant carry the enum, which addColumn and QFETCH need. It has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

class TestBadInput : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_databasePath;
    BoxRecorder m_recorder;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_databasePath = m_dir.filePath(QStringLiteral("bad.db"));
        useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), m_databasePath));
        QCOMPARE(sqliteShell(m_databasePath, QString::fromUtf8(table)), QString());
    }

    void init() { openRecordedWindows(m_recorder); }

    // Runs after a failed row as well. The windows go before the hook, so a box they show on
    // closing still finds an answer instead of waiting for a user.
    void cleanup()
    {
        destroyWindows();
        m_recorder.uninstall();
    }

    // command: "execute" runs the editor's text; "search"/"filter" first execute baseQuery, then
    // narrow the given column with the typed text. pasted is put into the editor after its text
    // as a paste would (key events cannot carry every character).
    void hostileText_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<Outcome>("outcome");
        // Outcome::Rows: the first column; Outcome::GeneralError: a piece of the message shown.
        QTest::addColumn<QStringList>("rows");

        const QString noText;
        // 10 MB: a block comment of 100,000 lines of 100 characters inside a valid statement.
        const QString tenMegabytes = QStringLiteral("SELECT count(*)\nFROM t\nWHERE 1 = 1 /*\n")
                                     + repeated(QString(99, QLatin1Char('x')) + QLatin1Char('\n'), 105000)
                                     + QStringLiteral("*/");
        QTest::newRow("10 MB statement") << "execute" << tenMegabytes << noText << 0 << noText << Outcome::Rows
                                         << QStringList{"3"};
        // One line of 1 MB, words of 15 characters; and one unbroken word of 1 MB, which the
        // editor wraps anywhere rather than only where a word ends (that would take a minute).
        QTest::newRow("one line of 1 MB") << "execute"
                                          << QStringLiteral("SELECT length('%1') AS n\nFROM t\nWHERE id = 1")
                                                 .arg(repeated(QStringLiteral("xxxxxxxxxxxxxxx "), 1 << 16))
                                          << noText << 0 << noText << Outcome::Rows << QStringList{"1048576"};
        QTest::newRow("one unbroken word of 1 MB")
            << "execute"
            << QStringLiteral("SELECT length('%1') AS n\nFROM t\nWHERE id = 1").arg(QString(1 << 20, QLatin1Char('x')))
            << noText << 0 << noText << Outcome::Rows << QStringList{"1048576"};
        QTest::newRow("100,000 lines") << "execute"
                                       << QStringLiteral("SELECT count(*)\nFROM t\nWHERE id IN (\n")
                                              + repeated(QStringLiteral("1,\n"), 99997) + QStringLiteral("2)")
                                       << noText << 0 << noText << Outcome::Rows << QStringList{"2"};
        // Everything after a NUL would be lost on the way to the client libraries: the WHERE
        // clause after it must not silently go.
        QTest::newRow("NUL inside the statement")
            << "execute" << QStringLiteral("SELECT name\nFROM t") + QChar(0) + QStringLiteral("\nWHERE id = 2")
            << noText << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("NUL at the end") << "execute" << QStringLiteral("SELECT name\nFROM t\nWHERE id = 2") + QChar(0)
                                        << noText << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("control characters in a literal")
            << "execute" << QStringLiteral("SELECT length('a\x01\x02\x1b\x7f') AS n\nFROM t\nWHERE id = 1") << noText
            << 0 << noText << Outcome::Rows << QStringList{"5"};
        QTest::newRow("control characters outside quotes")
            << "execute" << QStringLiteral("SELECT\x01 name\nFROM t\x1b\nWHERE id = 1") << noText << 0 << noText
            << Outcome::ErrorBox << QStringList();
        QTest::newRow("unpaired apostrophe") << "execute" << QStringLiteral("SELECT 'abc\nFROM t\nWHERE 1 = 1")
                                             << noText << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("unpaired double quote") << "execute" << QStringLiteral("SELECT \"abc\nFROM t\nWHERE 1 = 1")
                                               << noText << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("unpaired backquote") << "execute" << QStringLiteral("SELECT `abc\nFROM t\nWHERE 1 = 1") << noText
                                            << 0 << noText << Outcome::ErrorBox << QStringList();
        // An unpaired quote hides what follows from the parameter scan: the database refuses it.
        QTest::newRow("unpaired apostrophe before a colon")
            << "execute" << QStringLiteral("SELECT 'abc\nFROM t\nWHERE id = :v") << noText << 0 << noText
            << Outcome::ErrorBox << QStringList();
        QTest::newRow("lone high surrogate in a literal")
            << "execute" << QStringLiteral("SELECT length('") << QString(QChar(0xD800)) + QStringLiteral("') AS n") << 0
            << noText << Outcome::Rows << QStringList{"1"};
        QTest::newRow("lone low surrogate outside quotes")
            << "execute" << QStringLiteral("SELECT 1 ") << QString(QChar(0xDC00)) << 0 << noText << Outcome::ErrorBox
            << QStringList();
        QTest::newRow("only comments") << "execute" << QStringLiteral("-- nothing\n/* to\nrun */\n-- here") << noText
                                       << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("only line breaks and spaces")
            << "execute" << QStringLiteral("\n \n\t\n") << noText << 0 << noText << Outcome::ErrorBox << QStringList();
        QTest::newRow("only semicolons") << "execute" << QStringLiteral(";\n;;\n;") << noText << 0 << noText
                                         << Outcome::ErrorBox << QStringList();

        QTest::newRow("filter of 10,000 apostrophes")
            << "filter" << noText << noText << 1 << QString(10000, QLatin1Char('\'')) << Outcome::Rows
            << QStringList{QString()};
        QTest::newRow("filter of one apostrophe")
            << "filter" << noText << noText << 1 << QStringLiteral("'") << Outcome::Rows << QStringList{"2"};
        QTest::newRow("filter of a double quote")
            << "filter" << noText << noText << 1 << QStringLiteral("\"") << Outcome::Rows << QStringList{"3"};
        QTest::newRow("filter with a NUL") << "filter" << noText << noText << 1 << QStringLiteral("a") + QChar(0)
                                           << Outcome::GeneralError << QStringList{"NUL character"};
        QTest::newRow("search with a NUL")
            << "search" << noText << noText << 0 << QStringLiteral("1") + QChar(0) + QStringLiteral(" OR 1 = 1")
            << Outcome::GeneralError << QStringList{"NUL character"};
        QTest::newRow("search of an unpaired apostrophe") << "search" << noText << noText << 1 << QStringLiteral("'b")
                                                          << Outcome::GeneralError << QStringList{"unrecognized token"};
        QTest::newRow("search of 10,000 apostrophes")
            << "search" << noText << noText << 1 << QString(10000, QLatin1Char('\'')) << Outcome::Rows
            << QStringList{QString()};
    }

    void hostileText()
    {
        QFETCH(QString, command);
        QFETCH(QString, editor);
        QFETCH(QString, pasted);
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(Outcome, outcome);
        QFETCH(QStringList, rows);

        // What the machine takes now for the same amount of text and for an ordinary statement.
        const qint64 documentMs = plainEditorMs(editor + pasted + typed, *Form1->Memo1);
        QElapsedTimer ordinary;
        ordinary.start();
        Form1->Memo1->setPlainText(baseQuery);
        clickButton(Form1->Button4);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{"1", "2", "3"}));
        const qint64 ordinaryMs = ordinary.elapsed();
        const qint64 stepBoundMs = stepBoundTimes * (documentMs + ordinaryMs + 1);

        // The time counts from the paste into the editor, as the user waits for it.
        std::optional<StepBound> bound(std::in_place, QTest::currentDataTag(), std::chrono::seconds(120));
        if (command == QLatin1String("execute")) {
            Form1->Memo1->setPlainText(editor);
            QApplication::processEvents();
            if (!pasted.isEmpty()) {
                Form1->Memo1->moveCursor(QTextCursor::End);
                Form1->Memo1->insertPlainText(pasted);
            }
        } else {
            Form1->Memo1->setPlainText(baseQuery);
            clickButton(Form1->Button4);
            QVERIFY(m_recorder.boxes.isEmpty());
            Form1->DBGrid1->setSelectedIndex(column);
            if (command == QLatin1String("search"))
                answerDialog(Form2, typed);
            else
                answerDialog(Form3, typed);
        }
        const QString editorBefore = Form1->Memo1->toPlainText();

        qint64 elapsed = 0;
        {
            QPushButton *button = command == QLatin1String("execute")  ? Form1->Button4
                                  : command == QLatin1String("search") ? Form1->Button3
                                                                       : Form1->Button2;
            clickButton(button);
            if (outcome == Outcome::Rows && Form1->Query1->Active())
                (void)gridColumn(Form1->DBGrid1, 0);
            QApplication::processEvents();
            elapsed = bound->elapsedMs();
            bound.reset();
        }
        qInfo("%s: %lld ms (the text in another editor: %lld ms, an ordinary statement: %lld ms)",
              QTest::currentDataTag(), static_cast<long long>(elapsed), static_cast<long long>(documentMs),
              static_cast<long long>(ordinaryMs));
        QVERIFY2(elapsed < stepBoundMs,
                 qPrintable(QStringLiteral("took %1 ms, over %2 ms").arg(elapsed).arg(stepBoundMs)));

        switch (outcome) {
        case Outcome::Rows:
            for (const RecordedBox &box : m_recorder.boxes)
                qWarning() << "box:" << box.caption << box.text.left(300);
            QVERIFY(m_recorder.boxes.isEmpty());
            QVERIFY(Form1->Query1->Active());
            QCOMPARE(gridColumn(Form1->DBGrid1, 0), rows);
            if (command == QLatin1String("execute"))
                QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
            else
                QCOMPARE(editorLines(Form1->Memo1), queryText(Form1->Query1));
            break;
        case Outcome::ErrorBox:
            QCOMPARE(m_recorder.boxes.size(), 1);
            QCOMPARE(m_recorder.boxes.first().text, errorBoxText);
            QCOMPARE(m_recorder.boxes.first().caption, errorBoxCaption);
            QVERIFY(!Form1->Query1->Active());
            QVERIFY(isGridBlank(Form1->DBGrid1));
            QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
            break;
        case Outcome::GeneralError:
            QCOMPARE(m_recorder.boxes.size(), 1);
            QCOMPARE(m_recorder.boxes.first().caption, Application->Title());
            QVERIFY2(m_recorder.boxes.first().text.startsWith(QStringLiteral("Query1: ")),
                     qPrintable(m_recorder.boxes.first().text));
            QVERIFY2(m_recorder.boxes.first().text.contains(rows.value(0)), qPrintable(m_recorder.boxes.first().text));
            QVERIFY(!Form1->Query1->Active());
            QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
            break;
        }

        // The window goes on working after whatever came before.
        m_recorder.boxes.clear();
        Form1->Memo1->setPlainText(baseQuery);
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{"1", "2", "3"}));
    }

    // Typing cannot put a lone surrogate into the editor: the key is dropped, nothing breaks.
    void typedLoneSurrogateIsDropped()
    {
        Form1->Memo1->setPlainText(QStringLiteral("SELECT 1"));
        Form1->Memo1->setFocus();
        // At the end the character would follow the 1 outside any quotes, where it would spoil the
        // statement if it got in.
        Form1->Memo1->moveCursor(QTextCursor::End);
        // No low half follows, so typeText sends the surrogate as one key event of its own.
        typeText(Form1->Memo1, QString(QChar(0xD800)));
        QVERIFY(!Form1->Memo1->toPlainText().contains(QChar(0xD800)));
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{"1"});
    }
};

// Defines main, which creates the TApplication before the test object. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
KVELORNA_WINDOW_TEST_MAIN(TestBadInput)

#include "tst_badinput.moc"
