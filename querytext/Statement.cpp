#include "querytext/Statement.h"

namespace querytext {

namespace {

constexpr std::string_view quoteCharacters = "'\"`";
constexpr std::string_view quotesAndColon = "'\"`:";
// What ends a parameter name: space, comma, semicolon, right parenthesis, line end. A tab is
// taken as a space: indented SQL puts tabs where others put spaces, and a name never holds one.
constexpr std::string_view nameTerminators = " \t,;)\r\n";

}  // namespace

std::string joinLines(const std::vector<std::string> &lines)
{
    std::size_t size = 0;
    for (const std::string &line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string &line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

Statement scanParameters(std::string_view joinedText)
{
    Statement statement;
    std::string &out = statement.text;
    out.reserve(joinedText.size());

    // One flag for all three quote characters: any of them opens a literal, and any of them
    // closes it again, whichever one opened it.
    bool isInQuote = false;
    std::size_t i = 0;
    const std::size_t n = joinedText.size();
    while (i < n) {
        // Copy the plain run up to the next character that matters here in one piece.
        const std::size_t next = joinedText.find_first_of(isInQuote ? quoteCharacters : quotesAndColon, i);
        if (next == std::string_view::npos) {
            out.append(joinedText.substr(i));
            break;
        }
        out.append(joinedText.substr(i, next - i));
        i = next;

        if (joinedText[i] != ':') {
            isInQuote = !isInQuote;
            out += joinedText[i];
            ++i;
            continue;
        }
        // A colon outside quotes: "::" is one literal colon, anything else starts a marker.
        if (i + 1 < n && joinedText[i + 1] == ':') {
            out += ':';
            i += 2;
            continue;
        }
        const std::size_t nameStart = i + 1;
        std::size_t nameEnd = joinedText.find_first_of(nameTerminators, nameStart);
        if (nameEnd == std::string_view::npos)
            nameEnd = n;
        statement.parameters.emplace_back(joinedText.substr(nameStart, nameEnd - nameStart));
        out += '?';
        i = nameEnd;
    }
    return statement;
}

Statement buildStatement(const StringList &queryText)
{
    return scanParameters(joinLines(queryText.lines()));
}

}  // namespace querytext
