#include "querytext/Completion.h"
#include "querytext/CompletionWords.h"

namespace querytext::completion {

namespace detail {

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

}  // namespace detail

using namespace detail;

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

}  // namespace querytext::completion
