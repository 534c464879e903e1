#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace querytext {

// Writing or reading a line that the list does not have. The message is
// "List index out of bounds (%d)" with the index.
class ListIndexError : public std::out_of_range
{
public:
    explicit ListIndexError(int index);
    int index() const noexcept { return m_index; }

private:
    int m_index;
};

// The query text: an ordered list of lines (UTF-8), unsorted, duplicates and empty lines allowed.
// Every change raises the change handler afterwards, so the query that owns the list can close
// itself and drop its prepared statement.
class StringList
{
public:
    using ChangeHandler = std::function<void()>;

    StringList() = default;
    explicit StringList(std::vector<std::string> lines);

    int count() const noexcept { return static_cast<int>(m_lines.size()); }
    const std::string &at(int index) const;  // throws ListIndexError
    void set(int index, std::string line);   // throws ListIndexError; no change, no notice
    void add(std::string line);
    void clear();  // on an empty list: nothing, no notice
    // Replaces every line at once, as clear() and one add() per line would, with a single notice
    // (none when an empty list stays empty).
    void assign(std::vector<std::string> lines);
    const std::vector<std::string> &lines() const noexcept { return m_lines; }

    void setOnChange(ChangeHandler handler) { m_onChange = std::move(handler); }

private:
    void changed();

    std::vector<std::string> m_lines;
    ChangeHandler m_onChange;
};

}  // namespace querytext
