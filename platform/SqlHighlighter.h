#pragma once

#include <QObject>
#include <QStringView>
#include <QTextCharFormat>

#include <vector>

class QPlainTextEdit;
class QTextBlock;

// The SQL colours of an editor's text: keywords, string literals, comments, numbers and parameter
// markers, in colours of the editor's palette. Display only: the text, its lines and the undo
// history never change. Literals and markers are read exactly as the statement text scan reads
// them (querytext/Statement.h): any of ' " ` opens a literal and any of them closes it; outside
// literals ":name" is a marker up to the next space, tab, comma, semicolon, right parenthesis or
// line end, and "::" is none. The scan knows no comments, so a comment ("--" to the line end,
// "/* */") is coloured as one, but the quotes in it still open and close the scan's literals and
// a marker in it is still shown: the statement would ask for its value.
//
// Only the lines on the screen are coloured, when they are painted: typing in a long text, or
// pasting one, costs the lines shown plus a plain pass over the lines above them whose state is
// not known yet, never a colouring of the whole text.
class SqlHighlighter : public QObject
{
    Q_OBJECT
public:
    explicit SqlHighlighter(QPlainTextEdit *editor);

    enum class Kind { Keyword, String, Comment, Number, Marker };
    struct Span
    {
        int start;
        int length;
        Kind kind;
        bool operator==(const Span &) const = default;
    };
    // The state between lines: inside a literal of the scan, inside a /* */ comment.
    enum State : int { Plain = 0, InLiteral = 1, InBlockComment = 2 };
    // Reads one line from the state the previous one ended in; returns the state it ends in.
    // spans (when given) receives the coloured stretches in order.
    static int scanLine(QStringView line, int state, std::vector<Span> *spans);

    // Lines longer than this are left uncoloured (their state is still followed): a pasted
    // megabyte on one line lays out as fast as plain text.
    static constexpr int longestColouredLine = 32 * 1024;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void forgetFrom(int position, int charsRemoved, int charsAdded);
    void colourShownBlocks();
    int stateBefore(const QTextBlock &block);
    void colourBlock(QTextBlock &block, int startState);

    // The end state of the last long line read, while it stays as it was: the cursor's blink
    // repaints it twice a second, and reading a megabyte each time would show.
    struct LongLine
    {
        int number = -1;
        int revision = 0;
        int startState = 0;
        int endState = 0;
    };
    int endStateOf(const QTextBlock &block, const QString &text, int startState, std::vector<Span> *spans);

    QPlainTextEdit *m_editor;
    LongLine m_longLine;
    QTextCharFormat m_formats[5];  // one per Kind, from the editor's palette at the paint
    int m_knownStates = 0;         // blocks before this one hold their end state in their user state
    bool m_isColouring = false;
};
