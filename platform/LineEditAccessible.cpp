#include "platform/LineEditAccessible.h"

#include <QAccessibleWidget>
#include <QLineEdit>
#include <QTextBoundaryFinder>
#include <QValidator>

#include <algorithm>
#include <vector>

namespace lineText {
namespace {

bool isWholeText(QAccessible::TextBoundaryType boundary)
{
    return boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary
           || boundary == QAccessible::NoBoundary;
}

// The offsets where pieces of the kind start, then the text's length: strictly rising, so every
// walk over them ends.
std::vector<int> boundaries(const QString &text, QAccessible::TextBoundaryType boundary)
{
    std::vector<int> result{0};
    const int length = int(text.size());
    if (!isWholeText(boundary)) {
        const QTextBoundaryFinder::BoundaryType kind =
            boundary == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
            : boundary == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                    : QTextBoundaryFinder::Sentence;
        QTextBoundaryFinder finder(kind, text);
        for (qsizetype position = finder.toNextBoundary(); position > 0 && position < length;
             position = finder.toNextBoundary()) {
            // A word boundary inside a run of spaces or punctuation starts no piece of its own.
            const bool isItemEdge =
                finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
            if (kind == QTextBoundaryFinder::Word && !isItemEdge)
                continue;
            if (position > result.back())
                result.push_back(int(position));
        }
    }
    if (length > 0)
        result.push_back(length);
    return result;
}

Piece piece(const QString &text, int start, int end)
{
    return {text.mid(start, end - start), start, end};
}

// -1 is the end; anything else outside 0..length has no piece.
bool normalise(const QString &text, int &offset)
{
    if (offset == -1)
        offset = int(text.size());
    return offset >= 0 && offset <= text.size();
}

}  // namespace

Piece at(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    if (!normalise(text, offset))
        return {};
    const int length = int(text.size());
    if (isWholeText(boundary))
        return piece(text, 0, length);
    if (offset == length) {
        if (boundary == QAccessible::CharBoundary || length == 0)
            return {QString(), offset, offset};
        offset = length - 1;  // the caret after the last word is in it
    }
    const std::vector<int> edges = boundaries(text, boundary);
    const auto next = std::upper_bound(edges.begin(), edges.end(), offset);
    return piece(text, *(next - 1), *next);
}

Piece before(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    if (!normalise(text, offset))
        return {};
    if (boundary == QAccessible::NoBoundary)
        return piece(text, 0, offset);
    if (isWholeText(boundary))
        return {QString(), 0, 0};  // one line: none before it
    // The piece that ends at or before the offset, nearest to it.
    const std::vector<int> edges = boundaries(text, boundary);
    const auto next = std::upper_bound(edges.begin(), edges.end(), offset);
    const auto end = next - 1;
    if (end == edges.begin())
        return {QString(), 0, 0};
    return piece(text, *(end - 1), *end);
}

Piece after(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    if (!normalise(text, offset))
        return {};
    const int length = int(text.size());
    if (boundary == QAccessible::NoBoundary)
        return piece(text, offset, length);
    if (isWholeText(boundary))
        return {QString(), length, length};  // one line: none after it
    // The piece that starts after the offset, nearest to it.
    const std::vector<int> edges = boundaries(text, boundary);
    const auto start = std::upper_bound(edges.begin(), edges.end(), offset);
    if (start == edges.end() || start + 1 == edges.end())
        return {QString(), length, length};
    return piece(text, *start, *(start + 1));
}

}  // namespace lineText

namespace {

// The line edit's caret rectangle is for its subclasses; a pointer to the member taken through
// one reads it for any line edit.
struct CaretPeek : QLineEdit
{
    static QRect caretRect(const QLineEdit *edit) { return (edit->*(&CaretPeek::cursorRect))(); }
};

// A plain line edit as assistive technology sees it: its role, states, name and value as the
// toolkit gives them, its text through the text functions above, and edits that go through the
// line edit's own editing, so that Ctrl+Z undoes them.
class LineEditAccessible final : public QAccessibleWidget,
                                 public QAccessibleTextInterface,
                                 public QAccessibleEditableTextInterface
{
public:
    explicit LineEditAccessible(QLineEdit *edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        QString result;
        if (kind == QAccessible::Value) {
            if (edit()->echoMode() == QLineEdit::Normal)
                result = edit()->text();
            else if (edit()->echoMode() != QLineEdit::NoEcho)
                result = QString(edit()->text().size(), QLatin1Char('*'));
        }
        if (result.isEmpty())
            result = QAccessibleWidget::text(kind);
        if (result.isEmpty() && kind == QAccessible::Description)
            result = edit()->placeholderText();
        return result;
    }

    void setText(QAccessible::Text kind, const QString &text) override
    {
        if (kind != QAccessible::Value) {
            QAccessibleWidget::setText(kind, text);
            return;
        }
        if (edit()->isReadOnly() || !isAcceptable(text))
            return;
        edit()->selectAll();
        edit()->insert(text);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.readOnly = edit()->isReadOnly();
        state.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
        state.selectableText = true;
        return state;
    }

    // The text interface.
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !edit()->hasSelectedText())
            return;
        *startOffset = edit()->selectionStart();
        *endOffset = edit()->selectionEnd();
    }
    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            edit()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0)
            return;
        const int length = characterCount();
        startOffset = std::clamp(startOffset, 0, length);
        endOffset = std::clamp(endOffset, 0, length);
        edit()->setSelection(startOffset, endOffset - startOffset);
    }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }

    QString text(int startOffset, int endOffset) const override
    {
        if (startOffset > endOffset)
            return {};
        return shownText().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(shownText().size()); }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                             int *endOffset) const override
    {
        return answer(lineText::before(shownText(), caretFor(offset), boundary), startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                            int *endOffset) const override
    {
        return answer(lineText::after(shownText(), caretFor(offset), boundary), startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                         int *endOffset) const override
    {
        return answer(lineText::at(shownText(), caretFor(offset), boundary), startOffset, endOffset);
    }

    // Where a character is on the screen: the caret's place, moved by the advance of the text
    // between the caret and the character.
    QRect characterRect(int offset) const override
    {
        const QString text = shownText();
        if (offset < 0 || offset >= text.size())
            return {};
        const QFontMetrics metrics(edit()->font());
        const int caret = edit()->cursorPosition();
        const QRect caretRect = CaretPeek::caretRect(edit());
        const int x = caretRect.center().x() + metrics.horizontalAdvance(text.left(offset))
                      - metrics.horizontalAdvance(text.left(caret));
        const QRect rect(x, caretRect.top(), metrics.horizontalAdvance(text.mid(offset, 1)), caretRect.height());
        return QRect(edit()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = edit()->mapFromGlobal(point);
        if (!edit()->rect().contains(local))
            return -1;
        return edit()->cursorPositionAt(local);
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        edit()->setCursorPosition(endIndex);
        edit()->setCursorPosition(startIndex);
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // One run of the same attributes: the whole text.
        *startOffset = 0;
        *endOffset = characterCount();
        if (offset < 0 || offset > *endOffset)
            *startOffset = *endOffset = -1;
        return {};
    }

    // The editable text interface: through the line edit's editing, which its validator and undo
    // see.
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        const QString current = edit()->text();
        if (edit()->isReadOnly() || startOffset < 0 || endOffset < startOffset || endOffset > current.size())
            return;
        if (!isAcceptable(QString(current).replace(startOffset, endOffset - startOffset, text)))
            return;
        edit()->setSelection(startOffset, endOffset - startOffset);
        if (text.isEmpty() && endOffset > startOffset)
            edit()->del();
        else
            edit()->insert(text);
    }

private:
    QLineEdit *edit() const { return static_cast<QLineEdit *>(widget()); }

    // What assistive technology may read: nothing of a box that hides what is typed.
    QString shownText() const { return edit()->echoMode() == QLineEdit::Normal ? edit()->text() : QString(); }

    int caretFor(int offset) const { return offset == -2 ? edit()->cursorPosition() : offset; }

    bool isAcceptable(QString text) const
    {
        const QValidator *validator = edit()->validator();
        int position = 0;
        return !validator || validator->validate(text, position) == QValidator::Acceptable;
    }

    static QString answer(const lineText::Piece &piece, int *startOffset, int *endOffset)
    {
        *startOffset = piece.start;
        *endOffset = piece.end;
        return piece.text;
    }
};

QAccessibleInterface *lineEditFactory(const QString &className, QObject *object)
{
    // Asked for each class of the object from its own up; a subclass with an accessible object
    // of its own (the password box) has been answered before its QLineEdit part is asked about.
    if (className == QLatin1String("QLineEdit") && object != nullptr && object->isWidgetType())
        return new LineEditAccessible(static_cast<QLineEdit *>(object));
    return nullptr;
}

}  // namespace

void installLineEditAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&lineEditFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
