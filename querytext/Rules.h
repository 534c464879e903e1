#pragma once

#include "querytext/StringList.h"

#include <string>
#include <string_view>
#include <vector>

namespace querytext {

// The editor's side of the rules: the lines the user typed.
class EditorLines
{
public:
    virtual ~EditorLines() = default;
    virtual int count() const = 0;
    virtual std::string line(int index) const = 0;
    // Replaces the editor's whole text by these lines, each followed by a line break.
    virtual void replaceAll(const std::vector<std::string> &lines) = 0;
};

// The third line of the query text holds the statement's WHERE clause.
inline constexpr int conditionLineIndex = 2;
inline constexpr const char *blankConditionLine = " ";

// Splits an editor text into the lines the user typed: at "\n", "\r\n" or "\r" (and the Unicode
// paragraph separator U+2029 Qt uses for blocks, and the line separator U+2028 that Shift+Enter
// types); a last empty line is not counted, so a text that ends with one line break has as many
// lines as line breaks.
std::vector<std::string> splitTypedLines(std::string_view text);

// Execute: the query text becomes a copy of the editor's lines.
void fillFromEditor(const EditorLines &editor, StringList &queryText);
// Show all records, Search, Filter: the editor becomes a copy of the query text.
void refreshEditor(const StringList &queryText, EditorLines &editor);
// Show all records: the third line becomes " " when there are more than two lines.
void blankCondition(StringList &queryText);
// Search and Filter: " " lines are appended until there are three, then the third line becomes
// the clause. Lines after the third stay.
void setCondition(StringList &queryText, const std::string &clause);

// The clauses Search and Filter write. The search's typed text is an SQL expression and enters
// as typed; the filter's pattern arrives already written as the database's string literal.
std::string searchClause(std::string_view fieldName, std::string_view typedText);
std::string filterClause(std::string_view fieldName, std::string_view patternLiteral);
// The pattern the filter quotes: the typed text between two "%".
std::string filterPattern(std::string_view typedText);

}  // namespace querytext
