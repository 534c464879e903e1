// What a screen reader learns of a plain line edit's text: the character, word, sentence or line
// at, before and after every offset, the end included (where the caret stands while the user
// types, and where the toolkit's own answer never returned). Each call is bounded in time: one
// that does not return ends the test executable, naming the call. tests/x11/
// test_lineedit_a11y.sh asks the same over a real accessibility bus.

#include "platform/LineEditAccessible.h"
#include "platform/LoginDialog.h"

#include <QAccessible>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Boundary = QAccessible::TextBoundaryType;
// The sweep asks for each of these kinds at each offset. Failure messages print the enum's number,
// so boundary 1 in a message is WordBoundary.
const Boundary allBoundaries[] = {QAccessible::CharBoundary,     QAccessible::WordBoundary,
                                  QAccessible::SentenceBoundary, QAccessible::ParagraphBoundary,
                                  QAccessible::LineBoundary,     QAccessible::NoBoundary};

// Ends the executable when one call has been running for longer than its bound.
class CallBound
{
public:
    CallBound()
    {
        m_thread = std::thread([this] {
            while (!m_isStopping) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const qint64 since = m_startedAt;
                if (since != 0 && now() - since > boundMs) {
                    std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", m_what, boundMs);
                    std::fflush(stderr);
                    std::_Exit(3);
                }
            }
        });
    }
    ~CallBound()
    {
        m_isStopping = true;
        m_thread.join();
    }
    template <class Call> auto run(const char *what, Call call)
    {
        std::snprintf(m_what, sizeof m_what, "%s", what);
        m_startedAt = now();
        auto result = call();
        m_startedAt = 0;
        return result;
    }

private:
    static constexpr qint64 boundMs = 2000;
    // The steady clock does not jump when the system time is set, so such a change can neither
    // fake a hang nor hide one.
    static qint64 now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // When the running call began, in steady-clock milliseconds, or 0 between calls. It is written
    // by the test's thread and read by the watcher, hence atomic.
    std::atomic<qint64> m_startedAt{0};
    std::atomic<bool> m_isStopping{false};
    char m_what[256] = {};
    std::thread m_thread;
};

// What one text call gave: the returned string and the two offsets it wrote, with end exclusive.
struct Answer
{
    QString text;
    int start;
    int end;
};

enum class Ask { At, Before, After };

Answer ask(CallBound &bound, QAccessibleTextInterface *text, Ask kind, int offset, Boundary boundary)
{
    const std::string what = QStringLiteral("%1 offset %2 boundary %3")
                                 .arg(kind == Ask::At       ? "at"
                                      : kind == Ask::Before ? "before"
                                                            : "after")
                                 .arg(offset)
                                 .arg(int(boundary))
                                 .toStdString();
    return bound.run(what.c_str(), [&] {
        Answer answer{{}, -7, -7};
        switch (kind) {
        case Ask::At:
            answer.text = text->textAtOffset(offset, boundary, &answer.start, &answer.end);
            break;
        case Ask::Before:
            answer.text = text->textBeforeOffset(offset, boundary, &answer.start, &answer.end);
            break;
        case Ask::After:
            answer.text = text->textAfterOffset(offset, boundary, &answer.start, &answer.end);
            break;
        }
        return answer;
    });
}

}  // namespace

class TestLineEditAccessibility : public QObject
{
    Q_OBJECT

private:
    // One watcher serves all tests of this object. That works because Qt Test runs them one after
    // another on one thread.
    CallBound m_bound;

private Q_SLOTS:
    // Qt Test runs this once before the other tests, so every edit queried below is answered with
    // the line edit accessibility already installed.
    void initTestCase() { installLineEditAccessibility(); }

    void everyOffsetAndBoundary_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("words");      // words and the runs between them, in order
        QTest::addColumn<QStringList>("sentences");  // the sentence pieces, in order

        QTest::newRow("words and sentences")
            << QStringLiteral("Kyiv, Lviv. Odesa now") << QStringList{"Kyiv", ", ", "Lviv", ". ", "Odesa", " ", "now"}
            << QStringList{"Kyiv, Lviv. ", "Odesa now"};
        QTest::newRow("cyrillic") << QStringLiteral("ціна  хліба")
                                  << QStringList{QStringLiteral("ціна"), "  ", QStringLiteral("хліба")}
                                  << QStringList{QStringLiteral("ціна  хліба")};
        QTest::newRow("trailing space") << QStringLiteral("name ") << QStringList{"name", " "} << QStringList{"name "};
        QTest::newRow("one letter") << QStringLiteral("a") << QStringList{"a"} << QStringList{"a"};
        QTest::newRow("surrogate pairs") << QStringLiteral("ok \U0001F600\U0001F600")
                                         << QStringList{"ok", QStringLiteral(" \U0001F600\U0001F600")}
                                         << QStringList{QStringLiteral("ok \U0001F600\U0001F600")};
        QTest::newRow("empty") << QString() << QStringList() << QStringList();
    }

    void everyOffsetAndBoundary()
    {
        QFETCH(QString, value);
        QFETCH(QStringList, words);
        QFETCH(QStringList, sentences);
        QLineEdit edit;
        edit.setText(value);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&edit);
        QVERIFY(iface != nullptr);
        QAccessibleTextInterface *text = iface->textInterface();
        QVERIFY(text != nullptr);
        QVERIFY(iface->editableTextInterface() != nullptr);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QCOMPARE(iface->text(QAccessible::Value), value);
        const int length = text->characterCount();
        QCOMPARE(length, value.size());

        for (const Boundary boundary : allBoundaries) {
            for (int offset = -3; offset <= length + 2; ++offset) {
                for (const Ask kind : {Ask::At, Ask::Before, Ask::After}) {
                    const Answer answer = ask(m_bound, text, kind, offset, boundary);
                    const QByteArray where = QStringLiteral("kind %1 offset %2 boundary %3 -> [%4] %5..%6")
                                                 .arg(int(kind))
                                                 .arg(offset)
                                                 .arg(int(boundary))
                                                 .arg(answer.text)
                                                 .arg(answer.start)
                                                 .arg(answer.end)
                                                 .toUtf8();
                    const bool isInside = offset >= 0 && offset <= length;
                    // -1 names the end of the text, -2 the caret (after setText, at the end).
                    const bool isNamed = offset == -1 || offset == -2;
                    if (!isInside && !isNamed) {
                        QVERIFY2(answer.text.isEmpty(), where.constData());
                        continue;
                    }
                    const int place = isNamed ? length : offset;
                    // The answer is the text between its offsets, within the text.
                    QVERIFY2(0 <= answer.start && answer.start <= answer.end && answer.end <= length,
                             where.constData());
                    QVERIFY2(answer.text == value.mid(answer.start, answer.end - answer.start), where.constData());
                    if (kind == Ask::At && place < length)
                        QVERIFY2(answer.start <= place && place < answer.end, where.constData());
                    if (kind == Ask::At && place == length && length > 0 && boundary != QAccessible::CharBoundary)
                        QVERIFY2(answer.end == length && !answer.text.isEmpty(), where.constData());
                    if (kind == Ask::Before)
                        QVERIFY2(answer.end <= place, where.constData());
                    if (kind == Ask::After && !answer.text.isEmpty())
                        QVERIFY2(answer.start >= place, where.constData());
                }
            }
        }

        // Walking the pieces from the start gives each word and sentence once, in order.
        const auto walk = [&](Boundary boundary) {
            QStringList pieces;
            for (int offset = 0; offset < length;) {
                const Answer answer = ask(m_bound, text, Ask::At, offset, boundary);
                pieces << answer.text;
                if (answer.end <= offset)
                    break;
                offset = answer.end;
            }
            return pieces;
        };
        QCOMPARE(walk(QAccessible::WordBoundary), words);
        QCOMPARE(walk(QAccessible::SentenceBoundary), sentences);
        if (length > 0) {
            // At the caret after the last word, the word is that last word; the one before it is
            // the piece before.
            QCOMPARE(ask(m_bound, text, Ask::At, length, QAccessible::WordBoundary).text, words.last());
            QCOMPARE(ask(m_bound, text, Ask::Before, length, QAccessible::WordBoundary).text, words.last());
            QCOMPARE(ask(m_bound, text, Ask::At, length, QAccessible::SentenceBoundary).text, sentences.last());
            QCOMPARE(ask(m_bound, text, Ask::At, length, QAccessible::LineBoundary).text, value);
            QCOMPARE(ask(m_bound, text, Ask::At, length, QAccessible::CharBoundary).text, QString());
            // -2 is the caret.
            edit.setCursorPosition(0);
            QCOMPARE(ask(m_bound, text, Ask::At, -2, QAccessible::WordBoundary).text, words.first());
        }
    }

    // The steps build on each other, each starting from the text the one before left. End offsets
    // are exclusive.
    void editsGoThroughTheLineEdit()
    {
        QLineEdit edit;
        edit.setText(QStringLiteral("хліб"));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&edit);
        QAccessibleEditableTextInterface *editable = iface->editableTextInterface();
        QAccessibleTextInterface *text = iface->textInterface();
        editable->insertText(4, QStringLiteral(" свіжий"));
        QCOMPARE(edit.text(), QStringLiteral("хліб свіжий"));
        editable->replaceText(0, 4, QStringLiteral("сир"));
        QCOMPARE(edit.text(), QStringLiteral("сир свіжий"));
        // The text is now 10 characters long, so 3..10 takes the space and the second word and
        // leaves the first three letters.
        editable->deleteText(3, 10);
        QCOMPARE(edit.text(), QStringLiteral("сир"));
        edit.undo();  // what assistive technology changed is an edit the user can undo
        QCOMPARE(edit.text(), QStringLiteral("сир свіжий"));

        // The first argument is the number of the selection, and a line edit has just the one, 0.
        // Offsets 1 to 3 cover the second and third letters.
        text->setSelection(0, 1, 3);
        QCOMPARE(text->selectionCount(), 1);
        int start = -1, end = -1;
        text->selection(0, &start, &end);
        QCOMPARE(start, 1);
        QCOMPARE(end, 3);
        QCOMPARE(edit.selectedText(), QStringLiteral("ир"));
        text->removeSelection(0);
        QCOMPARE(text->selectionCount(), 0);
        text->setCursorPosition(2);
        QCOMPARE(edit.cursorPosition(), 2);

        // A read-only edit must ignore changes that come through the accessible interface too.
        // Otherwise this call would remove the first word.
        edit.setReadOnly(true);
        editable->deleteText(0, 3);
        QCOMPARE(edit.text(), QStringLiteral("сир свіжий"));
        QVERIFY(iface->state().readOnly);
    }

    void theProgramsBoxesAnswer()
    {
        // The login's user-name box has the text interface above; the password box keeps its
        // own accessible object, without any.
        TLoginDialog dialog(QStringLiteral("Baza"), QStringLiteral("root"));
        auto *user = dialog.findChild<QLineEdit *>(QStringLiteral("userNameEdit"));
        QAccessibleInterface *userIface = QAccessible::queryAccessibleInterface(user);
        // The label itself is written "&User Name:". The name given to a screen reader must come
        // without the accelerator mark.
        QCOMPARE(userIface->text(QAccessible::Name), QStringLiteral("User Name:"));
        QAccessibleTextInterface *text = userIface->textInterface();
        QVERIFY(text != nullptr);
        // Offset 4 is the end of "root", so the box in the real dialog is asked the same
        // caret-at-the-end question as the bare edits above.
        QCOMPARE(ask(m_bound, text, Ask::At, 4, QAccessible::WordBoundary).text, QStringLiteral("root"));
        QAccessibleInterface *password =
            QAccessible::queryAccessibleInterface(dialog.findChild<QLineEdit *>(QStringLiteral("passwordEdit")));
        QVERIFY(password->textInterface() == nullptr);
        QVERIFY(password->state().passwordEdit);
    }

    void characterPlaces()
    {
        QLineEdit edit;
        edit.setText(QStringLiteral("abc"));
        edit.resize(200, 30);
        edit.show();
        // Character rectangles depend on the laid-out, placed window, so the edit has to be on
        // screen before they are read.
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(&edit)->textInterface();
        const QRect first = text->characterRect(0);
        const QRect second = text->characterRect(1);
        QVERIFY(first.isValid() && second.isValid());
        // QRect::right() is left + width - 1, so a rectangle that starts right after the first one
        // passes. With left 10 and width 8, right() is 17 and the next character may start at 18.
        QVERIFY(second.left() >= first.right());
        // Offset 3 is the end of "abc", where the caret may stand but no character does, so the
        // rectangle must be invalid.
        QVERIFY(!text->characterRect(3).isValid());
        // The way back: the middle of a character's rectangle, in the same coordinates, must lead
        // to that character's offset.
        QCOMPARE(text->offsetAtPoint(first.center()), 0);
    }
};

// Supplies a main that creates a QApplication, which the widgets here need. The .moc include below
// it is required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLineEditAccessibility)
#include "tst_lineedit_a11y.moc"
