// Drives a query text through random sequences of the line rules and list writes, checking after
// each step what the rule may change, what it must leave alone and when the query is told.
#include "querytext/Rules.h"
#include "querytext/StringList.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Aborting is what makes the fuzzer stop and keep the input that led here.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void expect(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

// Stands in for the editor control. The lines are public so that a step can load them and compare
// them directly; an index out of range, a negative one included, throws from at().
class FakeEditor final : public querytext::EditorLines
{
public:
    int count() const override { return static_cast<int>(m_lines.size()); }
    std::string line(int index) const override { return m_lines.at(static_cast<std::size_t>(index)); }
    void replaceAll(const std::vector<std::string> &lines) override { m_lines = lines; }
    std::vector<std::string> m_lines;
};

// Up to seven lines of at most 16 bytes, so lists shorter and longer than the three lines the
// condition rules care about both occur. The bytes are arbitrary, and a line may itself hold line
// breaks. Once the input is used up the result is an empty list.
std::vector<std::string> someLines(FuzzedDataProvider &data)
{
    std::vector<std::string> lines(data.ConsumeIntegralInRange<std::size_t>(0, 7));
    for (std::string &line : lines)
        line = data.ConsumeRandomLengthString(16);
    return lines;
}

// Tells whether a line break starts at p, which must lie inside the text, and sets the length only
// if so. CR LF is one break of two bytes, a lone CR or LF one of a single byte.
bool isBreakAt(const std::string &text, std::size_t p, std::size_t *length)
{
    if (text[p] == '\n' || text[p] == '\r') {
        *length = (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1;
        return true;
    }
    // U+2028 and U+2029 in UTF-8. Near the end compare() takes the bytes that are left, so a
    // cut-off sequence is no break.
    if (text.compare(p, 3, "\xE2\x80\xA8") == 0 || text.compare(p, 3, "\xE2\x80\xA9") == 0) {
        *length = 3;
        return true;
    }
    return false;
}

// The split lines, each followed by LF, give the text with every break written as LF and a
// final LF added when the text has a last line without one.
void checkSplit(const std::string &text)
{
    std::string normalised;
    for (std::size_t p = 0; p < text.size();) {
        std::size_t length = 0;
        if (isBreakAt(text, p, &length)) {
            normalised += '\n';
            p += length;
        } else {
            normalised += text[p++];
        }
    }
    // "a\r\nb" becomes "a\nb\n", while "a\n" stays as it is and so stands for one line, not two.
    // Empty text stays empty: it must split into no lines at all.
    if (!normalised.empty() && normalised.back() != '\n')
        normalised += '\n';

    std::string joined;
    for (const std::string &line : querytext::splitTypedLines(text)) {
        // Needed besides the comparison below: an unsplit line "a\nb" would join to the same text
        // as the two lines "a" and "b".
        for (std::size_t p = 0; p < line.size(); ++p) {
            std::size_t length = 0;
            expect(!isBreakAt(line, p, &length), "a split line holds a line break");
        }
        joined += line + '\n';
    }
    expect(joined == normalised, "split lines do not give back the text");
}

}  // namespace

// One list lives through the whole run, so each step starts from what the earlier ones left. Every
// step takes at least one byte while bytes remain, which ends the loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    FuzzedDataProvider data(bytes, size);
    querytext::StringList list(someLines(data));
    int notices = 0;
    list.setOnChange([&] { ++notices; });
    FakeEditor editor;

    while (data.remaining_bytes() > 0) {
        // A copy taken before the step; the expected result is worked out from it, not from the
        // list.
        const std::vector<std::string> before = list.lines();
        const std::size_t n = before.size();
        notices = 0;
        switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0: {  // fill from the editor
            editor.m_lines = someLines(data);
            querytext::fillFromEditor(editor, list);
            expect(list.lines() == editor.m_lines, "fill copies the editor lines");
            // At least one notice is due unless an empty list is filled from an empty editor,
            // which must stay silent. How many notices a fill sends is left open.
            expect((notices > 0) == !(before.empty() && editor.m_lines.empty()), "fill tells the query");
            break;
        }
        case 1:  // editor refresh
            editor.m_lines = someLines(data);
            querytext::refreshEditor(list, editor);
            expect(editor.m_lines == before, "refresh copies the query text");
            expect(list.lines() == before && notices == 0, "refresh leaves the query text");
            break;
        case 2:  // blank the condition line
            querytext::blankCondition(list);
            // The condition is the third line, index 2. It becomes a single space, not an empty
            // string, and a shorter list is not padded.
            if (n > 2) {
                std::vector<std::string> expected = before;
                expected[2] = " ";
                expect(list.lines() == expected, "blank replaces only the third line");
                expect(notices > 0, "blank tells the query");
            } else {
                expect(list.lines() == before && notices == 0, "blank leaves two lines or fewer alone");
            }
            break;
        case 3: {  // set the condition line
            const std::string clause = data.ConsumeRandomLengthString(24);
            querytext::setCondition(list, clause);
            std::vector<std::string> expected = before;
            // Unlike blanking, this makes the missing lines: {"a"} with the clause "c" gives {"a",
            // " ", "c"}.
            while (expected.size() < 3)
                expected.push_back(" ");
            expected[2] = clause;
            expect(list.lines() == expected, "set pads with blank lines and replaces the third");
            expect(notices > 0, "set tells the query");
            break;
        }
        case 4: {  // write one line, maybe a missing one
            // Reaches two below the first index and two past the last valid one plus one, so both
            // sides of each bound are tried. For an empty list every index must be refused.
            const int index = data.ConsumeIntegralInRange(-2, static_cast<int>(n) + 2);
            const std::string line = data.ConsumeRandomLengthString(8);
            bool isRefused = false;
            try {
                list.set(index, line);
            } catch (const querytext::ListIndexError &error) {
                isRefused = true;
                expect(error.index() == index, "the error names the index");
                expect(std::string(error.what()) == "List index out of bounds (" + std::to_string(index) + ")",
                       "the error's message");
            }
            if (index >= 0 && index < static_cast<int>(n)) {
                std::vector<std::string> expected = before;
                expected[static_cast<std::size_t>(index)] = line;
                // Exactly one notice, where the rules above may send more.
                expect(!isRefused && list.lines() == expected && notices == 1, "a write replaces one line");
            } else {
                expect(isRefused && list.lines() == before && notices == 0, "a refused write changes nothing");
            }
            break;
        }
        case 5:  // split an editor text into typed lines
            checkSplit(data.ConsumeRandomLengthString(64));
            break;
        }
    }
    return 0;
}
