#include "platform/Memo.h"

#include "platform/SqlHighlighter.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TMemo::TMemo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves the focus on; the editor never takes a tab character from the keyboard.
    setTabChangesFocus(true);
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        m_isTypedLinesValid = false;
        // An edit of the user's own starts the stepping through earlier texts anew from it.
        if (!m_isRecalling)
            m_recallIndex = -1;
    });
    connect(document(), &QTextDocument::contentsChange, this, &TMemo::fitWrapToLines);
    // SQL colours, for display only: the lines shown are coloured when painted.
    new SqlHighlighter(this);
}

// Qt lays out a word that may be broken only where it no longer fits in time that grows with
// the square of its length: a pasted 1 MB word without a space would freeze the window for over
// a minute. A text with a line that long is wrapped anywhere instead, which takes linear time;
// once the text is short again, words are kept whole. The switch comes before the layout, which
// Qt does lazily after the change.
void TMemo::fitWrapToLines(int position, [[maybe_unused]] int charsRemoved, int charsAdded)
{
    constexpr int longLineLength = 32 * 1024;
    const QTextDocument *text = document();
    if (wordWrapMode() == QTextOption::WrapAnywhere) {
        if (text->characterCount() <= longLineLength)
            setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        return;
    }
    const QTextBlock last = text->findBlock(position + charsAdded);
    for (QTextBlock block = text->findBlock(position); block.isValid(); block = block.next()) {
        if (block.length() > longLineLength) {
            setWordWrapMode(QTextOption::WrapAnywhere);
            return;
        }
        if (block == last)
            return;
    }
}

bool TMemo::WordWrap() const
{
    return lineWrapMode() != QPlainTextEdit::NoWrap;
}

void TMemo::setWordWrap(bool isOn)
{
    setLineWrapMode(isOn ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

namespace {

bool isCompletionKey(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Space && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

// While the completion's list is open the editor keeps the keyboard: the list's keys are taken
// before any shortcut or the focus chain (Tab) sees them, letters go into the text and narrow
// the list, any other key closes it and does what it does.
bool TMemo::event(QEvent *event)
{
    if (!m_completion || (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress))
        return QPlainTextEdit::event(event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (event->type() == QEvent::ShortcutOverride) {
        if (isCompletionKey(key) || (m_completion->isOpen() && m_completion->isListKey(key))) {
            event->accept();
            return true;
        }
        if (m_completion->isOpen())
            m_completion->takeKey(key);  // a shortcut's key closes the list first
        return QPlainTextEdit::event(event);
    }
    if (isCompletionKey(key)) {
        m_completion->trigger();
        return true;
    }
    const bool wasOpen = m_completion->isOpen();
    if (m_completion->takeKey(key))
        return true;
    const bool isHandled = QPlainTextEdit::event(event);
    if (wasOpen)
        m_completion->keyTyped();
    return isHandled;
}

void TMemo::focusOutEvent(QFocusEvent *event)
{
    if (m_completion)
        m_completion->close();
    QPlainTextEdit::focusOutEvent(event);
}

void TMemo::keyPressEvent(QKeyEvent *event)
{
    if (m_recallTexts && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        recall(event->key() == Qt::Key_Up ? 1 : -1);
        return;
    }
    // Enter starts a new line, with or without Shift: never a soft line separator, which
    // would look like a line break but not be one.
    // A key that types a line feed (the keyboard's Linefeed key, a synthetic "\n") counts too.
    const bool isEnter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter
                         || event->text() == QLatin1String("\n") || event->text() == QLatin1String("\r");
    if (isEnter && !isReadOnly()
        && (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == Qt::NoModifier) {
        textCursor().insertBlock();
        ensureCursorVisible();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

const std::vector<std::string> &TMemo::typedLines() const
{
    if (!m_isTypedLinesValid) {
        // The raw text keeps what was typed (a no-break space stays one); the blocks' separators
        // and any soft line separator count as line breaks.
        QString text = document()->toRawText();
        text.replace(QChar::LineSeparator, QLatin1Char('\n'));
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        m_typedLines = querytext::splitTypedLines(text.toStdString());
        m_isTypedLinesValid = true;
    }
    return m_typedLines;
}

int TMemo::LinesAdapter::count() const
{
    return int(m_memo.typedLines().size());
}

std::string TMemo::LinesAdapter::line(int index) const
{
    const std::vector<std::string> &lines = m_memo.typedLines();
    if (index < 0 || std::size_t(index) >= lines.size())
        return {};
    return lines[std::size_t(index)];
}

void TMemo::LinesAdapter::replaceAll(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    // One edit block: one Ctrl+Z brings the replaced text back.
    QTextCursor cursor(m_memo.document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(QString::fromStdString(text));
    cursor.endEditBlock();
}

void TMemo::setHistory(std::function<QStringList()> recallTexts, QAction *openHistory)
{
    m_recallTexts = std::move(recallTexts);
    m_openHistory = openHistory;
    m_recallIndex = -1;
}

void TMemo::putText(const QString &text)
{
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

void TMemo::recall(int step)
{
    if (isReadOnly())
        return;
    if (m_recallIndex < 0) {
        if (step < 0)
            return;  // the text being typed is the newest there is
        m_typed = toPlainText();
        m_recalled.clear();
        for (const QString &text : m_recallTexts()) {
            if (text != m_typed)
                m_recalled.append(text);
        }
    }
    const int index = m_recallIndex + step;
    if (index >= m_recalled.size())
        return;  // the oldest is shown
    m_isRecalling = true;
    putText(index < 0 ? m_typed : m_recalled[index]);
    m_isRecalling = false;
    m_recallIndex = index;
}

void TMemo::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    if (m_openHistory) {
        menu->addSeparator();
        menu->addAction(m_openHistory);
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
