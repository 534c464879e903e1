#pragma once

#include <QAccessible>
#include <QString>

// The text a screen reader asks a one-line text box for: the character, word, sentence or line
// at, before or after an offset. Qt 6.4's own answer for a line edit never returns when asked for
// the word or the sentence at the end of the text, where the caret stands while the user types.
// These answer every offset from 0 to the text's length, and say "nothing" (an empty text) past
// either end. -1 stands for the end of the text; the caller maps the caret's -2 itself.
//
// Words are what Qt's text boundaries call words and the runs between them, each its own piece;
// at the end of the text the last piece is the one at the offset (the caret after the last word
// is in that word), except for a character, of which there is none there. A line edit holds one
// line, so a line and a paragraph are the whole text.
namespace lineText {

struct Piece
{
    QString text;
    int start = -1;
    int end = -1;
};

Piece at(const QString &text, int offset, QAccessible::TextBoundaryType boundary);
Piece before(const QString &text, int offset, QAccessible::TextBoundaryType boundary);
Piece after(const QString &text, int offset, QAccessible::TextBoundaryType boundary);

}  // namespace lineText

// Makes the program's plain line edits (the login's user name, the value boxes of Search and
// Filter) answer assistive technology through an accessible object built on the functions above;
// the password box keeps its own. Installed once, after the QApplication exists (the factory
// installed last is asked first); later calls do nothing.
void installLineEditAccessibility();
