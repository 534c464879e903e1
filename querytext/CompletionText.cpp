#include "querytext/Completion.h"
#include "querytext/CompletionWords.h"

#include <algorithm>
#include <unordered_set>

namespace querytext::completion {

namespace {

// --- UTF-8 and case -------------------------------------------------------------------------

char32_t decodeAt(std::string_view text, std::size_t &at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    int length = 1;
    char32_t code = byte;
    if (byte >= 0xF0) {
        length = 4;
        code = byte & 0x07;
    } else if (byte >= 0xE0) {
        length = 3;
        code = byte & 0x0F;
    } else if (byte >= 0xC0) {
        length = 2;
        code = byte & 0x1F;
    }
    if (length == 1 || at + std::size_t(length) > text.size()) {
        ++at;
        return byte;
    }
    for (int i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + std::size_t(i)]) & 0x3F);
    at += std::size_t(length);
    return code;
}

void encode(char32_t code, std::string &into)
{
    if (code < 0x80) {
        into += char(code);
    } else if (code < 0x800) {
        into += char(0xC0 | (code >> 6));
        into += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        into += char(0xE0 | (code >> 12));
        into += char(0x80 | ((code >> 6) & 0x3F));
        into += char(0x80 | (code & 0x3F));
    } else {
        into += char(0xF0 | (code >> 18));
        into += char(0x80 | ((code >> 12) & 0x3F));
        into += char(0x80 | ((code >> 6) & 0x3F));
        into += char(0x80 | (code & 0x3F));
    }
}

char32_t lower(char32_t c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    // Latin Extended-A and the Cyrillic supplement: capital and small letters in pairs.
    if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481)
         || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        && c % 2 == 0)
        return c + 1;
    return c;
}

}  // namespace

namespace detail {

bool isNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
           || c >= 0x80;
}

std::string upperAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    }
    return out;
}

// --- words of a statement -------------------------------------------------------------------

// The statement's tokens: names (bare or quoted), punctuation; literals and comments are left
// out.
std::vector<Token> tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    std::size_t at = 0;
    const std::size_t size = text.size();
    while (at < size) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
            ++at;
        } else if (c == '-' && at + 1 < size && text[at + 1] == '-') {
            while (at < size && text[at] != '\n')
                ++at;
        } else if (c == '/' && at + 1 < size && text[at + 1] == '*') {
            const std::size_t close = text.find("*/", at + 2);
            at = close == std::string_view::npos ? size : close + 2;
        } else if (c == '\'') {
            ++at;
            while (at < size) {
                if (text[at] == '\'') {
                    if (at + 1 < size && text[at + 1] == '\'') {
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                ++at;
            }
        } else if (c == '"' || c == '`') {
            Token token{Token::Type::Quoted, {}, at, at};
            const char quote = char(c);
            ++at;
            while (at < size) {
                if (text[at] == quote) {
                    if (at + 1 < size && text[at + 1] == quote) {
                        token.text += quote;
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                token.text += text[at++];
            }
            token.end = at;
            tokens.push_back(std::move(token));
        } else if (isNameByte(c)) {
            Token token{Token::Type::Name, {}, at, at};
            while (at < size && isNameByte(static_cast<unsigned char>(text[at])))
                ++at;
            token.end = at;
            token.text = std::string(text.substr(token.start, at - token.start));
            tokens.push_back(std::move(token));
        } else {
            tokens.push_back({Token::Type::Punct, std::string(1, char(c)), at, at + 1});
            ++at;
        }
    }
    return tokens;
}

const std::unordered_set<std::string> &keywordSet()
{
    static const std::unordered_set<std::string> set(keywords().begin(), keywords().end());
    return set;
}

bool isKeyword(const Token &token)
{
    return token.type == Token::Type::Name && keywordSet().count(upperAscii(token.text)) != 0;
}

bool isWord(const Token &token, const char *word)
{
    return token.type == Token::Type::Name && upperAscii(token.text) == word;
}

bool isName(const Token &token)
{
    return token.type == Token::Type::Quoted || (token.type == Token::Type::Name && !isKeyword(token));
}

bool isPunct(const Token &token, char c)
{
    return token.type == Token::Type::Punct && token.text.size() == 1 && token.text[0] == c;
}

bool isTableWord(const Token &token)
{
    return isWord(token, "FROM") || isWord(token, "JOIN") || isWord(token, "UPDATE") || isWord(token, "INTO")
           || isWord(token, "TABLE");
}

// The statement around the cursor: from the semicolon before it to the one after it.
std::string_view statementAround(std::string_view text, std::size_t cursor, std::size_t &offset)
{
    std::size_t start = 0;
    std::size_t end = text.size();
    for (const Token &token : tokenize(text)) {
        if (!isPunct(token, ';'))
            continue;
        if (token.end <= cursor)
            start = token.end;
        else {
            end = token.start;
            break;
        }
    }
    offset = start;
    return text.substr(start, end - start);
}

}  // namespace detail

using namespace detail;

// --- the word at the cursor -----------------------------------------------------------------

namespace {

// Whether the words before the cursor call for a table: a word that names tables (FROM, JOIN,
// UPDATE, INTO, TABLE) or a comma in a FROM list.
bool wantsTables(const std::vector<Token> &tokens)
{
    bool isTables = false;
    if (!tokens.empty()) {
        if (isTableWord(tokens.back())) {
            isTables = true;
        } else if (isPunct(tokens.back(), ',')) {
            // In a FROM list: "FROM a x, b AS y, " names tables too.
            std::size_t i = tokens.size() - 1;
            while (i > 0) {
                --i;
                const Token &token = tokens[i];
                if (isWord(token, "FROM")) {
                    isTables = true;
                    break;
                }
                if (!(isName(token) || isWord(token, "AS") || isPunct(token, ',') || isPunct(token, '.')))
                    break;
            }
        }
    }
    return isTables;
}

}  // namespace

Context contextAt(std::string_view text, std::size_t cursor)
{
    cursor = std::min(cursor, text.size());
    Context context;
    std::size_t start = cursor;
    while (start > 0 && isNameByte(static_cast<unsigned char>(text[start - 1])))
        --start;
    // A UTF-8 sequence cut by the cursor is not part of the word.
    while (start < cursor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        ++start;
    context.wordStart = start;
    context.word = std::string(text.substr(start, cursor - start));

    std::size_t before = start;
    if (before > 0 && text[before - 1] == '.') {
        // The qualifier: a bare name or a quoted one just before the dot.
        std::size_t end = before - 1;
        std::size_t qualifierStart = end;
        if (end > 0 && (text[end - 1] == '"' || text[end - 1] == '`')) {
            const char quote = text[end - 1];
            const std::size_t open = end >= 2 ? text.rfind(quote, end - 2) : std::string_view::npos;
            if (open != std::string_view::npos) {
                qualifierStart = open;
                context.qualifier = std::string(text.substr(open + 1, end - 1 - open - 1));
            }
        } else {
            while (qualifierStart > 0 && isNameByte(static_cast<unsigned char>(text[qualifierStart - 1])))
                --qualifierStart;
            context.qualifier = std::string(text.substr(qualifierStart, end - qualifierStart));
        }
        before = qualifierStart;
    }

    std::size_t offset = 0;
    const std::string_view statement = statementAround(text, before, offset);
    std::vector<Token> tokens = tokenize(statement.substr(0, before - offset));
    const bool isTables = wantsTables(tokens);
    if (isTables)
        context.wants = Context::Wants::Tables;
    else if (!context.qualifier.empty())
        context.wants = Context::Wants::Columns;
    return context;
}

std::string fold(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            out += char((byte >= 'A' && byte <= 'Z') ? byte + 32 : byte);
            ++at;
            continue;
        }
        encode(lower(decodeAt(text, at)), out);
    }
    return out;
}

bool isSubsequence(std::string_view pattern, std::string_view text)
{
    std::size_t at = 0;
    std::size_t p = 0;
    while (p < pattern.size()) {
        // Whole UTF-8 sequences: a letter's bytes must match together.
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(pattern[p]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        const std::string_view letter = pattern.substr(p, length);
        bool isFound = false;
        while (at + letter.size() <= text.size()) {
            if (text.compare(at, letter.size(), letter) == 0) {
                at += letter.size();
                isFound = true;
                break;
            }
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
                ++at;
        }
        if (!isFound)
            return false;
        p += letter.size();
    }
    return true;
}

const std::vector<std::string> &keywords()
{
    static const std::vector<std::string> list = {
        "ADD",      "ALL",      "ALTER",   "AND",    "ANY",     "AS",         "ASC",       "BEGIN",      "BETWEEN",
        "BY",       "CASE",     "CAST",    "CHECK",  "COLLATE", "COLUMN",     "COMMIT",    "CONSTRAINT", "CREATE",
        "CROSS",    "DATABASE", "DEFAULT", "DELETE", "DESC",    "DISTINCT",   "DROP",      "ELSE",       "END",
        "EXCEPT",   "EXISTS",   "EXPLAIN", "FALSE",  "FETCH",   "FOR",        "FOREIGN",   "FROM",       "FULL",
        "GROUP",    "HAVING",   "IN",      "INDEX",  "INNER",   "INSERT",     "INTERSECT", "INTO",       "IS",
        "JOIN",     "KEY",      "LEFT",    "LIKE",   "LIMIT",   "NATURAL",    "NOT",       "NULL",       "OFFSET",
        "ON",       "OR",       "ORDER",   "OUTER",  "PRIMARY", "REFERENCES", "RENAME",    "RETURNING",  "RIGHT",
        "ROLLBACK", "SCHEMA",   "SELECT",  "SET",    "TABLE",   "THEN",       "TO",        "TRUE",       "UNION",
        "UNIQUE",   "UPDATE",   "USER",    "USING",  "VALUES",  "VIEW",       "WHEN",      "WHERE",      "WITH",
    };
    return list;
}

}  // namespace querytext::completion
