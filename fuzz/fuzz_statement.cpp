// Checks the statement scan against a second scanner, written as a plain state machine over
// single characters, and against the text rebuilt from the markers that scanner finds.
#include "querytext/Statement.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// In ":id," the colon is at 0 and the end at 3. A colon with an empty name has its end right after
// it.
struct Marker
{
    std::size_t colon;  // position of the colon
    std::size_t end;    // one past the last character of the name
};

// Both lists are filled from left to right, and check() relies on that ascending order.
struct Reference
{
    std::vector<Marker> markers;
    std::vector<std::size_t> doubledColons;  // position of the first of the two colons
};

bool isQuote(char c)
{
    return c == '\'' || c == '"' || c == '`';
}

bool endsName(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case ',':
    case ';':
    case ')':
    case '\r':
    case '\n':
        return true;
    default:
        return false;
    }
}

// Finds the markers and doubled colons outside quotes in one pass, one character at a time. A
// state is left only on the character that decides it, and the colon's position is remembered
// until its marker is complete.
Reference referenceScan(std::string_view text)
{
    enum class State { Outside, Inside, Colon, Name };
    Reference found;
    State state = State::Outside;
    std::size_t colon = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
        const char c = text[p];
        switch (state) {
        case State::Outside:
            if (isQuote(c))
                state = State::Inside;
            else if (c == ':') {
                colon = p;
                state = State::Colon;
            }
            break;
        case State::Inside:
            // Any quote character closes the quoted part, whichever one opened it: in "'a\":b" the
            // colon is outside again and starts a marker.
            if (isQuote(c))
                state = State::Outside;
            break;
        case State::Colon:
            // Only the character directly after the colon can double it. In ":::x" the first two
            // make a pair and the third starts the marker "x"; in ":a:b" the second colon belongs
            // to the name.
            if (c == ':') {
                found.doubledColons.push_back(colon);
                state = State::Outside;
            } else if (endsName(c)) {
                // A terminator right after the colon gives a marker with an empty name.
                found.markers.push_back({colon, p});
                state = State::Outside;
            } else {
                // Anything else starts the name, even a quote, which opens no quoted part here.
                state = State::Name;
            }
            break;
        case State::Name:
            if (endsName(c)) {
                found.markers.push_back({colon, p});
                state = State::Outside;
            }
            break;
        }
    }
    // The end of the text ends a name too, and a colon as the last character is a marker with an
    // empty name.
    if (state == State::Colon || state == State::Name)
        found.markers.push_back({colon, text.size()});
    return found;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Walks the input with one cursor into each reference list, rebuilds the expected text and
// compares it with the statement. ":a::b" holds one marker named "a::b" and gives "?", while
// "x::y" gives "x:y" and no parameter.
void check(std::string_view input, const querytext::Statement &statement)
{
    const Reference reference = referenceScan(input);

    // Rebuild the text: every marker becomes "?", every doubled colon one ":", the rest is copied.
    std::string rebuilt;
    // Counts the question marks copied from the input, quoted ones included. One inside a marker's
    // name disappears with the name and is not counted.
    std::size_t questionMarksKept = 0;
    std::size_t m = 0;
    std::size_t d = 0;
    for (std::size_t p = 0; p < input.size();) {
        if (m < reference.markers.size() && reference.markers[m].colon == p) {
            const Marker &marker = reference.markers[m++];
            if (marker.end < input.size() && !endsName(input[marker.end]))
                fail("name stops before a terminator");
            for (std::size_t q = marker.colon + 1; q < marker.end; ++q)
                if (endsName(input[q]))
                    fail("name holds a terminator");
            rebuilt += '?';
            p = marker.end;
        } else if (d < reference.doubledColons.size() && reference.doubledColons[d] == p) {
            ++d;
            rebuilt += ':';
            p += 2;
        } else {
            if (input[p] == '?')
                ++questionMarksKept;
            rebuilt += input[p++];
        }
    }
    // An entry left over means that the walk jumped past its position.
    if (m != reference.markers.size() || d != reference.doubledColons.size())
        fail("markers overlap");

    if (statement.text != rebuilt)
        fail("text differs from the rebuilt text");
    // Must come before the names are compared, as it keeps the index into the parameters in range.
    if (statement.parameters.size() != reference.markers.size())
        fail("one parameter per marker");
    for (std::size_t k = 0; k < reference.markers.size(); ++k) {
        const Marker &marker = reference.markers[k];
        if (statement.parameters[k] != input.substr(marker.colon + 1, marker.end - marker.colon - 1))
            fail("parameter name is not the marker's name");
    }
    std::size_t questionMarks = 0;
    for (char c : statement.text)
        questionMarks += c == '?';
    if (questionMarks != questionMarksKept + statement.parameters.size())
        fail("each marker adds exactly one \"?\"");
    if (statement.text.size() > input.size())
        fail("the text never grows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    check(input, querytext::scanParameters(input));

    // The same bytes as query text lines, cut at LF: the statement is their CR LF join, scanned.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Runs one step past the last byte so that the final piece is added as well, even when empty:
    // "a\n" gives "a" and "", and empty input gives one empty line.
    for (std::size_t p = 0; p <= input.size(); ++p) {
        if (p == input.size() || input[p] == '\n') {
            lines.emplace_back(input.substr(start, p - start));
            start = p + 1;
        }
    }
    const std::string joined = querytext::joinLines(lines);
    // For "a\nb" that is 3 + 1 + 2 = 6 bytes, the length of "a\r\nb\r\n".
    if (joined.size() != input.size() + 1 + lines.size())  // each LF became CR LF, plus the last one
        fail("join adds CR LF after every line");
    const querytext::Statement statement = querytext::buildStatement(querytext::StringList(lines));
    // CR and LF both end a name, so no marker runs on into the next line, but a quoted part can.
    check(joined, statement);
    return 0;
}
