#include "querytext/Completion.h"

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

struct Token
{
    enum class Type { Name, Quoted, Punct, Other };
    Type type = Type::Other;
    std::string text;  // a quoted name without its quotes
    std::size_t start = 0;
    std::size_t end = 0;
};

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

// A table the statement names, with the alias it has there.
struct TableRef
{
    std::string schema;
    std::string name;
    std::string alias;
};

std::vector<TableRef> tableRefs(const std::vector<Token> &tokens)
{
    std::vector<TableRef> refs;
    std::size_t i = 0;
    while (i < tokens.size()) {
        if (!isTableWord(tokens[i])) {
            ++i;
            continue;
        }
        const bool isList = isWord(tokens[i], "FROM");
        ++i;
        while (i < tokens.size() && isName(tokens[i])) {
            TableRef ref;
            ref.name = tokens[i].text;
            ++i;
            if (i + 1 < tokens.size() && isPunct(tokens[i], '.') && isName(tokens[i + 1])) {
                ref.schema = std::move(ref.name);
                ref.name = tokens[i + 1].text;
                i += 2;
            }
            if (i < tokens.size() && isWord(tokens[i], "AS"))
                ++i;
            if (i < tokens.size() && isName(tokens[i]))
                ref.alias = tokens[i++].text;
            refs.push_back(std::move(ref));
            if (isList && i < tokens.size() && isPunct(tokens[i], ','))
                ++i;
            else
                break;
        }
    }
    return refs;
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

// --- matching -------------------------------------------------------------------------------

// 0: the typed word begins the key; 1: its letters occur in the key in order; -1: no match.
int matchClass(std::string_view typed, std::string_view key)
{
    if (key.substr(0, typed.size()) == typed)
        return 0;
    return isSubsequence(typed, key) ? 1 : -1;
}

struct Ranked
{
    Candidate candidate;
    int matchClass = 0;
    int group = 0;
    int used = 0;
    std::string sortKey;  // the label folded: the list reads in the alphabet's order
};

// Offers a candidate matched by its key, or by its second key (the qualified form) with the
// second form taking its place.
void offer(std::vector<Ranked> &into, const std::string &typed, Candidate candidate, int group, int used,
           const std::string &key, const std::string &altKey = {}, Candidate *alternative = nullptr)
{
    int found = matchClass(typed, key);
    if (!altKey.empty()) {
        const int alt = matchClass(typed, altKey);
        if (alt >= 0 && (found < 0 || alt < found)) {
            found = alt;
            if (alternative)
                candidate = std::move(*alternative);
        }
    }
    if (found < 0)
        return;
    std::string sortKey = fold(candidate.label);
    into.push_back({std::move(candidate), found, group, used, std::move(sortKey)});
}

bool isBareName(Dialect dialect, std::string_view name)
{
    if (name.empty())
        return false;
    bool isAllDigits = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool isDigit = c >= '0' && c <= '9';
        isAllDigits = isAllDigits && isDigit;
        const bool isLowerOrMark = (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        const bool isUpper = c >= 'A' && c <= 'Z';
        if (isUpper && dialect == Dialect::Postgres)
            return false;  // an unquoted name would be folded to small letters
        if (!(isLowerOrMark || isUpper || isDigit || c == '$'))
            return false;
        if (i == 0 && dialect != Dialect::MariaDb && (isDigit || c == '$'))
            return false;
    }
    if (isAllDigits)
        return false;
    return keywordSet().count(upperAscii(name)) == 0;
}

}  // namespace

// --- the catalog ----------------------------------------------------------------------------

void Catalog::addTable(std::string schema, std::string name, bool isPrimary)
{
    Table table;
    table.schema = std::move(schema);
    table.name = std::move(name);
    table.isPrimary = isPrimary;
    table.firstColumn = std::uint32_t(m_columnEnds.size());
    m_tables.push_back(std::move(table));
}

void Catalog::addColumn(std::string_view name)
{
    if (m_tables.empty())
        return;
    m_columnText.append(name);
    m_columnEnds.push_back(std::uint32_t(m_columnText.size()));
    ++m_tables.back().columnCount;
}

void Catalog::finish()
{
    m_columnText.shrink_to_fit();
    m_columnEnds.shrink_to_fit();
    m_tables.shrink_to_fit();
    m_byName.clear();
    m_byName.reserve(m_tables.size());
    for (std::uint32_t i = 0; i < m_tables.size(); ++i)
        m_byName.emplace(fold(m_tables[i].name), i);
}

std::string_view Catalog::column(const Table &table, std::uint32_t index) const
{
    const std::uint32_t at = table.firstColumn + index;
    const std::uint32_t start = at == 0 ? 0 : m_columnEnds[at - 1];
    return std::string_view(m_columnText).substr(start, m_columnEnds[at] - start);
}

const Catalog::Table *Catalog::find(std::string_view schema, std::string_view name) const
{
    const std::string foldedSchema = fold(schema);
    const Table *best = nullptr;
    const auto [begin, end] = m_byName.equal_range(fold(name));
    for (auto it = begin; it != end; ++it) {
        const Table &table = m_tables[it->second];
        if (!schema.empty() && fold(table.schema) != foldedSchema)
            continue;
        if (!best || (table.isPrimary && !best->isPrimary))
            best = &table;
    }
    return best;
}

std::size_t Catalog::memoryBytes() const
{
    std::size_t bytes =
        sizeof(*this) + m_columnText.capacity() + m_columnEnds.capacity() * 4 + m_tables.capacity() * sizeof(Table);
    for (const Table &table : m_tables) {
        if (table.schema.capacity() > 15)
            bytes += table.schema.capacity() + 1;
        if (table.name.capacity() > 15)
            bytes += table.name.capacity() + 1;
    }
    // The index: a node per table (its key, the value, the link and the hash) and the buckets.
    bytes +=
        m_byName.size() * (sizeof(std::string) + 2 * sizeof(void *) + 8) + m_byName.bucket_count() * sizeof(void *);
    return bytes;
}

// --- history --------------------------------------------------------------------------------

void Usage::add(std::string_view statementText)
{
    for (const Token &token : tokenize(statementText)) {
        if (token.type == Token::Type::Quoted || (token.type == Token::Type::Name && !isKeyword(token)))
            ++m_counts[fold(token.text)];
    }
}

int Usage::count(std::string_view name) const
{
    const auto it = m_counts.find(fold(name));
    return it == m_counts.end() ? 0 : it->second;
}

// --- the word at the cursor -----------------------------------------------------------------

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
    if (isTables)
        context.wants = Context::Wants::Tables;
    else if (!context.qualifier.empty())
        context.wants = Context::Wants::Columns;
    return context;
}

// --- the candidates -------------------------------------------------------------------------

std::vector<Candidate> complete(const Catalog *catalog, const Usage &usage, std::string_view text,
                                const Context &context)
{
    const std::string typed = fold(context.word);
    std::vector<Ranked> ranked;
    const Dialect dialect = catalog ? catalog->dialect : Dialect::Sqlite;

    if (context.wants == Context::Wants::Tables) {
        if (!catalog)
            return {};
        const std::string qualifier = fold(context.qualifier);
        for (const Catalog::Table &table : catalog->tables()) {
            const int used = usage.count(table.name);
            if (!qualifier.empty()) {
                if (fold(table.schema) != qualifier)
                    continue;
                offer(ranked, typed, {Candidate::Kind::Table, table.name, quoteName(dialect, table.name), {}}, 0, used,
                      fold(table.name));
            } else if (table.isPrimary) {
                offer(ranked, typed, {Candidate::Kind::Table, table.name, quoteName(dialect, table.name), {}}, 0, used,
                      fold(table.name));
            } else {
                const std::string label = table.schema + "." + table.name;
                offer(ranked, typed,
                      {Candidate::Kind::Table,
                       label,
                       quoteName(dialect, table.schema) + "." + quoteName(dialect, table.name),
                       {}},
                      1, used, fold(label), fold(table.name));
            }
        }
    } else {
        std::size_t offset = 0;
        const std::string_view statement = statementAround(text, context.wordStart, offset);
        const std::vector<TableRef> refs = tableRefs(tokenize(statement));
        const auto columnsOf = [&](const TableRef &ref, bool isQualified) {
            const Catalog::Table *table = catalog ? catalog->find(ref.schema, ref.name) : nullptr;
            if (!table)
                return;
            const std::string &shownRef = ref.alias.empty() ? ref.name : ref.alias;
            for (std::uint32_t i = 0; i < table->columnCount; ++i) {
                const std::string name(catalog->column(*table, i));
                const int used = usage.count(name);
                Candidate plain{Candidate::Kind::Column, name, quoteName(dialect, name), shownRef};
                if (isQualified) {
                    offer(ranked, typed, std::move(plain), 0, used, fold(name));
                    continue;
                }
                const std::string qualified = shownRef + "." + name;
                Candidate full{Candidate::Kind::Column, qualified,
                               quoteName(dialect, shownRef) + "." + quoteName(dialect, name), shownRef};
                offer(ranked, typed, std::move(plain), 0, used, fold(name), fold(qualified), &full);
            }
        };
        if (context.wants == Context::Wants::Columns) {
            const std::string qualifier = fold(context.qualifier);
            bool isFound = false;
            for (const TableRef &ref : refs) {
                if (!ref.alias.empty() && fold(ref.alias) == qualifier) {
                    columnsOf(ref, true);
                    isFound = true;
                    break;
                }
            }
            if (!isFound)
                columnsOf(TableRef{{}, context.qualifier, {}}, true);
        } else {
            for (const TableRef &ref : refs)
                columnsOf(ref, false);
            for (const std::string &keyword : keywords())
                offer(ranked, typed, {Candidate::Kind::Keyword, keyword, keyword, {}}, 1, 0, fold(keyword));
        }
    }

    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.matchClass != b.matchClass)
            return a.matchClass < b.matchClass;
        if (a.group != b.group)
            return a.group < b.group;
        if (a.used != b.used)
            return a.used > b.used;
        return a.sortKey < b.sortKey;
    });
    std::vector<Candidate> out;
    out.reserve(ranked.size());
    std::unordered_set<std::string> seen;
    for (Ranked &entry : ranked) {
        if (seen.insert(entry.candidate.insert).second)
            out.push_back(std::move(entry.candidate));
    }
    return out;
}

std::string quoteName(Dialect dialect, std::string_view name)
{
    if (isBareName(dialect, name))
        return std::string(name);
    const char quote = dialect == Dialect::MariaDb ? '`' : '"';
    std::string out(1, quote);
    for (const char c : name) {
        out += c;
        if (c == quote)
            out += quote;
    }
    out += quote;
    return out;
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
