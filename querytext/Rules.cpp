#include "querytext/Rules.h"

namespace querytext {

namespace {

// Length of the line break that starts at text[i], or 0 when none does. "\r\n" is one break.
std::size_t lineBreakLength(std::string_view text, std::size_t i)
{
    const char c = text[i];
    if (c == '\n')
        return 1;
    if (c == '\r')
        return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    // U+2028 (line separator, Shift+Enter in a Qt text edit) and U+2029 (paragraph separator,
    // Qt's block boundary) are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
        return 3;
    return 0;
}

}  // namespace

std::vector<std::string> splitTypedLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t breakLength = lineBreakLength(text, i);
        if (breakLength == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(lineStart, i - lineStart));
        i += breakLength;
        lineStart = i;
    }
    // The piece after the last break is a line only when it holds something: the editor does
    // not count an empty last line.
    if (lineStart < text.size())
        lines.emplace_back(text.substr(lineStart));
    return lines;
}

void fillFromEditor(const EditorLines &editor, StringList &queryText)
{
    const int n = editor.count();
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
        lines.push_back(editor.line(i));
    queryText.assign(std::move(lines));
}

void refreshEditor(const StringList &queryText, EditorLines &editor)
{
    editor.replaceAll(queryText.lines());
}

void blankCondition(StringList &queryText)
{
    if (queryText.count() > conditionLineIndex)
        queryText.set(conditionLineIndex, blankConditionLine);
}

void setCondition(StringList &queryText, const std::string &clause)
{
    while (queryText.count() <= conditionLineIndex)
        queryText.add(blankConditionLine);
    queryText.set(conditionLineIndex, clause);
}

std::string searchClause(std::string_view fieldName, std::string_view typedText)
{
    std::string clause = " WHERE ";
    clause.append(fieldName);
    clause += '=';
    clause.append(typedText);
    return clause;
}

std::string filterClause(std::string_view fieldName, std::string_view patternLiteral)
{
    std::string clause = " WHERE ";
    clause.append(fieldName);
    clause += " LIKE ";
    clause.append(patternLiteral);
    return clause;
}

std::string filterPattern(std::string_view typedText)
{
    std::string pattern = "%";
    pattern.append(typedText);
    pattern += '%';
    return pattern;
}

}  // namespace querytext
