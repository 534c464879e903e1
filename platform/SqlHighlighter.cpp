#include "platform/SqlHighlighter.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

namespace {

bool isQuote(QChar c)
{
    // The three quotes are interchangeable: the scan keeps one flag for a literal, not which quote
    // opened it, so any of them ends it.
    return c == u'\'' || c == u'"' || c == u'`';
}

// Where the statement text scan ends a marker's name (querytext/Statement.cpp).
bool endsMarkerName(QChar c)
{
    // Other characters belong to the name, operators and quotes included: ":id)" ends before the
    // bracket, while ":a+b" is one marker and the quote in ":a'b" opens no literal.
    return c == u' ' || c == u'\t' || c == u',' || c == u';' || c == u')' || c == u'\r' || c == u'\n';
}

// The characters that may open or close a literal or comment, or start a marker.
bool canChangeState(char16_t c)
{
    return c == u'\'' || c == u'"' || c == u'`' || c == u':' || c == u'-' || c == u'/' || c == u'*';
}

// Digits count as well, so the first character decides what a run is: "t1" is a word, "1t" a
// number.
bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

bool isKeyword(QStringView word)
{
    static const QSet<QString> keywords = [] {
        const char *const words[] = {"ADD",          "ALL",          "ALTER",
                                     "ANALYZE",      "AND",          "AS",
                                     "ASC",          "BEGIN",        "BETWEEN",
                                     "BIGINT",       "BLOB",         "BOOLEAN",
                                     "BY",           "CASCADE",      "CASE",
                                     "CAST",         "CHAR",         "CHECK",
                                     "COLLATE",      "COLUMN",       "COMMIT",
                                     "CONSTRAINT",   "CREATE",       "CROSS",
                                     "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                     "DATABASE",     "DATE",         "DECIMAL",
                                     "DECLARE",      "DEFAULT",      "DELETE",
                                     "DESC",         "DISTINCT",     "DOUBLE",
                                     "DROP",         "ELSE",         "END",
                                     "ESCAPE",       "EXCEPT",       "EXISTS",
                                     "EXPLAIN",      "FALSE",        "FETCH",
                                     "FLOAT",        "FOR",          "FOREIGN",
                                     "FROM",         "FULL",         "FUNCTION",
                                     "GRANT",        "GROUP",        "HAVING",
                                     "IF",           "ILIKE",        "IN",
                                     "INDEX",        "INNER",        "INSERT",
                                     "INT",          "INTEGER",      "INTERSECT",
                                     "INTO",         "IS",           "JOIN",
                                     "KEY",          "LEFT",         "LIKE",
                                     "LIMIT",        "NATURAL",      "NOT",
                                     "NULL",         "NUMERIC",      "OFFSET",
                                     "ON",           "OR",           "ORDER",
                                     "OUTER",        "OVER",         "PARTITION",
                                     "PRAGMA",       "PRIMARY",      "PROCEDURE",
                                     "REAL",         "RECURSIVE",    "REFERENCES",
                                     "RENAME",       "REPLACE",      "RETURNING",
                                     "REVOKE",       "RIGHT",        "ROLLBACK",
                                     "SAVEPOINT",    "SCHEMA",       "SELECT",
                                     "SET",          "SMALLINT",     "TABLE",
                                     "TEXT",         "THEN",         "TIME",
                                     "TIMESTAMP",    "TO",           "TRANSACTION",
                                     "TRIGGER",      "TRUE",         "TRUNCATE",
                                     "UNION",        "UNIQUE",       "UPDATE",
                                     "USING",        "VACUUM",       "VALUES",
                                     "VARCHAR",      "VIEW",         "WHEN",
                                     "WHERE",        "WINDOW",       "WITH"};
        QSet<QString> set;
        for (const char *keyword : words)
            set.insert(QString::fromLatin1(keyword));
        return set;
    }();
    return word.size() <= 17 && keywords.contains(word.toString().toUpper());
}

// The colour of each kind, from the editor's palette, so that a dark theme gets its own.
QTextCharFormat formatOf(SqlHighlighter::Kind kind, const QPalette &palette)
{
    QTextCharFormat format;
    switch (kind) {
    case SqlHighlighter::Kind::Keyword:
        format.setForeground(palette.color(QPalette::Link));
        break;
    case SqlHighlighter::Kind::String:
        format.setForeground(palette.color(QPalette::LinkVisited));
        break;
    case SqlHighlighter::Kind::Comment:
        format.setForeground(palette.color(QPalette::PlaceholderText));
        break;
    case SqlHighlighter::Kind::Number:
        format.setForeground(palette.color(QPalette::Highlight));
        break;
    case SqlHighlighter::Kind::Marker:
        // A marker stands out: the statement asks for its value.
        format.setForeground(palette.color(QPalette::HighlightedText));
        format.setBackground(palette.color(QPalette::Highlight));
        break;
    }
    return format;
}

// One line's scan: the state it carries from character to character and the spans it finds
// (none when spans is null).
struct LineScan
{
    using Kind = SqlHighlighter::Kind;

    QStringView line;
    std::vector<SqlHighlighter::Span> *spans;
    bool isInLiteral;
    bool isInBlockComment;
    bool isInLineComment = false;

    void add(qsizetype start, qsizetype end, Kind kind)
    {
        if (!spans || end <= start)
            return;
        if (!spans->empty() && spans->back().kind == kind && spans->back().start + spans->back().length == start)
            spans->back().length += int(end - start);
        else
            spans->push_back({int(start), int(end - start), kind});
    }

    // A marker as the scan reads it: from the colon to the end of its name. Returns where it ends.
    qsizetype marker(qsizetype colon)
    {
        const qsizetype n = line.size();
        qsizetype end = colon + 1;
        while (end < n && !endsMarkerName(line[end]))
            ++end;
        add(colon, end, Kind::Marker);
        return end;
    }

    // The character at i under a comment; returns where the scan goes on.
    qsizetype inComment(qsizetype i, QChar c, QChar next)
    {
        if (isInBlockComment && c == u'*' && next == u'/') {
            add(i, i + 2, Kind::Comment);
            isInBlockComment = false;
            return i + 2;
        }
        // The scan reads on under the comment: its quotes and markers count.
        if (isQuote(c)) {
            isInLiteral = !isInLiteral;
        } else if (c == u':' && !isInLiteral) {
            if (next == u':') {
                add(i, i + 2, Kind::Comment);
                return i + 2;
            }
            return marker(i);
        }
        add(i, i + 1, Kind::Comment);
        return i + 1;
    }

    // The character at i outside literals and comments; returns where the scan goes on.
    qsizetype inCode(qsizetype i, QChar c, QChar next)
    {
        const qsizetype n = line.size();
        if (isQuote(c)) {
            isInLiteral = true;
            add(i, i + 1, Kind::String);
            ++i;
        } else if (c == u'-' && next == u'-') {
            isInLineComment = true;
            add(i, i + 2, Kind::Comment);
            i += 2;
        } else if (c == u'/' && next == u'*') {
            isInBlockComment = true;
            add(i, i + 2, Kind::Comment);
            i += 2;
        } else if (c == u':') {
            i = next == u':' ? i + 2 : marker(i);
        } else if (isWordCharacter(c) || (c == u'.' && next.isDigit())) {
            const bool isNumber = c.isDigit() || c == u'.';
            qsizetype end = i + 1;
            while (end < n) {
                const QChar d = line[end];
                const bool isExponentSign = isNumber && (d == u'+' || d == u'-')
                                            && (line[end - 1] == u'e' || line[end - 1] == u'E') && end + 1 < n
                                            && line[end + 1].isDigit();
                if (!isWordCharacter(d) && !(isNumber && d == u'.') && !isExponentSign)
                    break;
                ++end;
            }
            if (spans) {
                if (isNumber)
                    add(i, end, Kind::Number);
                else if (isKeyword(line.sliced(i, end - i)))
                    add(i, end, Kind::Keyword);
            }
            i = end;
        } else {
            ++i;
        }
        return i;
    }
};

}  // namespace

SqlHighlighter::SqlHighlighter(QPlainTextEdit *editor) : QObject(editor), m_editor(editor)
{
    connect(editor->document(), &QTextDocument::contentsChange, this, &SqlHighlighter::forgetFrom);
    editor->viewport()->installEventFilter(this);
}

int SqlHighlighter::scanLine(QStringView line, int state, std::vector<Span> *spans)
{
    LineScan scan{line, spans, (state & InLiteral) != 0, (state & InBlockComment) != 0};
    const qsizetype n = line.size();
    const char16_t *units = line.utf16();
    qsizetype i = 0;
    while (i < n) {
        if (!spans) {
            // Only the state is wanted: the characters that cannot change it are passed at once.
            while (i < n && !canChangeState(units[i]))
                ++i;
            if (i == n)
                break;
        }
        const QChar c = line[i];
        const QChar next = i + 1 < n ? line[i + 1] : QChar();
        if (scan.isInBlockComment || scan.isInLineComment) {
            i = scan.inComment(i, c, next);
        } else if (scan.isInLiteral) {
            if (isQuote(c))
                scan.isInLiteral = false;
            scan.add(i, i + 1, Kind::String);
            ++i;
        } else {
            i = scan.inCode(i, c, next);
        }
    }
    return (scan.isInLiteral ? InLiteral : Plain) | (scan.isInBlockComment ? InBlockComment : Plain);
}

void SqlHighlighter::forgetFrom(int position, int charsRemoved, int charsAdded)
{
    Q_UNUSED(charsRemoved)
    Q_UNUSED(charsAdded)
    if (m_isColouring)
        return;
    const QTextBlock changed = m_editor->document()->findBlock(position);
    m_knownStates = std::min(m_knownStates, changed.isValid() ? changed.blockNumber() : 0);
}

bool SqlHighlighter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched == m_editor->viewport() && !m_isColouring) {
        colourShownBlocks();
    }
    return QObject::eventFilter(watched, event);
}

void SqlHighlighter::colourShownBlocks()
{
    // The editor scrolls by lines: the scroll bar's value is the line at the top. (Asking the
    // editor which text is at a point lays out and shapes the line there, which for a megabyte on
    // one line takes longer than the paint itself.)
    const QPalette palette = m_editor->palette();
    for (const Kind kind : {Kind::Keyword, Kind::String, Kind::Comment, Kind::Number, Kind::Marker})
        m_formats[int(kind)] = formatOf(kind, palette);
    const QTextDocument *document = m_editor->document();
    QTextBlock block = document->findBlockByLineNumber(m_editor->verticalScrollBar()->value());
    if (!block.isValid())
        block = document->firstBlock();
    const qreal height = m_editor->viewport()->height();
    const QAbstractTextDocumentLayout *layout = document->documentLayout();
    int state = stateBefore(block);
    for (qreal top = 0; block.isValid() && top <= height; block = block.next()) {
        colourBlock(block, state);
        state = block.userState();
        top += layout->blockBoundingRect(block).height();
    }
}

int SqlHighlighter::stateBefore(const QTextBlock &block)
{
    const int number = block.blockNumber();
    if (number == 0)
        return Plain;
    // The lines above that have changed since their state was known, read without colouring.
    if (m_knownStates < number) {
        QTextBlock above = m_editor->document()->findBlockByNumber(m_knownStates);
        int state = m_knownStates == 0 ? int(Plain) : above.previous().userState();
        for (; above.isValid() && above.blockNumber() < number; above = above.next()) {
            state = endStateOf(above, above.text(), state, nullptr);
            above.setUserState(state);
        }
        m_knownStates = number;
    }
    return block.previous().userState();
}

int SqlHighlighter::endStateOf(const QTextBlock &block, const QString &text, int startState, std::vector<Span> *spans)
{
    if (text.size() <= longestColouredLine)
        return scanLine(text, startState, spans);
    const LongLine known = m_longLine;
    if (known.number == block.blockNumber() && known.revision == block.revision() && known.startState == startState)
        return known.endState;
    m_longLine = {block.blockNumber(), block.revision(), startState, scanLine(text, startState, nullptr)};
    return m_longLine.endState;
}

void SqlHighlighter::colourBlock(QTextBlock &block, int startState)
{
    const QString text = block.text();
    std::vector<Span> spans;
    const int endState = endStateOf(block, text, startState, &spans);
    const int number = block.blockNumber();
    if (number < m_knownStates && block.userState() != endState)
        m_knownStates = number;  // the lines below read on from another state now
    block.setUserState(endState);
    if (number == m_knownStates)
        m_knownStates = number + 1;

    QList<QTextLayout::FormatRange> ranges;
    ranges.reserve(qsizetype(spans.size()));
    for (const Span &span : spans)
        ranges.append({span.start, span.length, m_formats[int(span.kind)]});
    QTextLayout *layout = block.layout();
    if (!layout || layout->formats() == ranges)
        return;
    // Like a syntax highlighter: the block's layout gets the colours and is laid out anew; the
    // document's text and undo history are not touched.
    m_isColouring = true;
    layout->setFormats(ranges);
    m_editor->document()->markContentsDirty(block.position(), block.length());
    m_isColouring = false;
}
