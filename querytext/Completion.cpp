#include "querytext/Completion.h"
#include "querytext/CompletionWords.h"

#include <algorithm>
#include <unordered_set>

namespace querytext::completion {

using namespace detail;

namespace {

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

// --- the candidates -------------------------------------------------------------------------

// The tables that fit the typed word: by their names those found without their schema, the
// others by their qualified names.
void offerTables(std::vector<Ranked> &ranked, const Catalog &catalog, const Usage &usage, const std::string &typed,
                 const Context &context, Dialect dialect)
{
    const std::string qualifier = fold(context.qualifier);
    for (const Catalog::Table &table : catalog.tables()) {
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
}

// The columns of the tables the statement names (of the one the qualifier names, after a dot),
// and the keywords where the word may be anything.
void offerColumns(std::vector<Ranked> &ranked, const Catalog *catalog, const Usage &usage, const std::string &typed,
                  std::string_view text, const Context &context, Dialect dialect)
{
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

// Best first; a text to insert offered twice is kept in its better place.
std::vector<Candidate> bestFirst(std::vector<Ranked> &ranked)
{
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

}  // namespace

std::vector<Candidate> complete(const Catalog *catalog, const Usage &usage, std::string_view text,
                                const Context &context)
{
    const std::string typed = fold(context.word);
    std::vector<Ranked> ranked;
    const Dialect dialect = catalog ? catalog->dialect : Dialect::Sqlite;

    if (context.wants == Context::Wants::Tables) {
        if (!catalog)
            return {};
        offerTables(ranked, *catalog, usage, typed, context, dialect);
    } else {
        offerColumns(ranked, catalog, usage, typed, text, context, dialect);
    }
    return bestFirst(ranked);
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

}  // namespace querytext::completion
