#pragma once

// The editor's completion of names: what the word at the cursor may become (tables, columns,
// keywords), matched and ranked, and the names quoted the database's way. Standard C++ only:
// texts are UTF-8, positions are byte offsets into them.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace querytext::completion {

enum class Dialect { Sqlite, Postgres, MariaDb };

// The names of one database, as its catalog was read. Column names of all tables sit in one
// buffer, so that a catalog of a few hundred thousand columns stays a few megabytes.
class Catalog
{
public:
    struct Table
    {
        std::string schema;  // the schema (PostgreSQL), database (MariaDB) or attached database
        std::string name;
        // Found without its schema: on the search path, the current database, main or temp.
        bool isPrimary = false;
        std::uint32_t firstColumn = 0;
        std::uint32_t columnCount = 0;
    };

    Dialect dialect = Dialect::Sqlite;

    // Adds a table; its columns follow with addColumn until the next table.
    void addTable(std::string schema, std::string name, bool isPrimary);
    void addColumn(std::string_view name);
    // Indexes the names for lookups once every table is in.
    void finish();

    const std::vector<Table> &tables() const noexcept { return m_tables; }
    std::string_view column(const Table &table, std::uint32_t index) const;
    // The table a name written in a statement stands for (schema optional), without regard to
    // case; the primary one first. nullptr when there is none.
    const Table *find(std::string_view schema, std::string_view name) const;
    std::size_t columnTotal() const noexcept { return m_columnEnds.size(); }
    // The bytes the catalog holds (for the figures).
    std::size_t memoryBytes() const;

private:
    std::vector<Table> m_tables;
    std::string m_columnText;
    std::vector<std::uint32_t> m_columnEnds;                       // where each column's name ends in m_columnText
    std::unordered_multimap<std::string, std::uint32_t> m_byName;  // folded name -> table
};

// How often each name (folded) appears in the texts of earlier statements.
class Usage
{
public:
    void add(std::string_view statementText);
    int count(std::string_view name) const;  // the name as written; folded here
    bool isEmpty() const noexcept { return m_counts.empty(); }

private:
    std::unordered_map<std::string, int> m_counts;
};

// What the word at the cursor is.
struct Context
{
    enum class Wants { Tables, Columns, Anything };
    Wants wants = Wants::Anything;
    std::size_t wordStart = 0;  // the typed part of the name to be replaced: [wordStart, cursor)
    std::string word;           // as typed (quotes left out)
    std::string qualifier;      // the name before a dot ("c" in "c.po"), unquoted; empty without
};

Context contextAt(std::string_view text, std::size_t cursor);

struct Candidate
{
    enum class Kind { Table, Column, Keyword };
    Kind kind = Kind::Keyword;
    std::string label;   // what the list shows
    std::string insert;  // what replaces the typed word, quoted where it must be
    std::string detail;  // the table of a column, "" otherwise
};

// The candidates that fit the word at the cursor, best first: a prefix match before a match of
// the letters in order, names used in earlier statements before others, then as the list reads
// (the tables on the search path before qualified ones; columns before keywords).
std::vector<Candidate> complete(const Catalog *catalog, const Usage &usage, std::string_view text,
                                const Context &context);

// The name as the database takes it: bare where it can be, quoted otherwise ("My Table",
// `order`).
std::string quoteName(Dialect dialect, std::string_view name);

// The name folded for comparison without regard to case (Latin, Greek and Cyrillic letters).
std::string fold(std::string_view text);

// Whether pattern's letters occur in text in that order; both folded.
bool isSubsequence(std::string_view pattern, std::string_view text);

// The keywords offered.
const std::vector<std::string> &keywords();

}  // namespace querytext::completion
