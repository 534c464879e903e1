#include "querytext/StringList.h"

#include <utility>

namespace querytext {

ListIndexError::ListIndexError(int index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")"), m_index(index)
{}

StringList::StringList(std::vector<std::string> lines) : m_lines(std::move(lines)) {}

const std::string &StringList::at(int index) const
{
    if (index < 0 || index >= count())
        throw ListIndexError(index);
    return m_lines[static_cast<std::size_t>(index)];
}

void StringList::set(int index, std::string line)
{
    if (index < 0 || index >= count())
        throw ListIndexError(index);
    m_lines[static_cast<std::size_t>(index)] = std::move(line);
    changed();
}

void StringList::add(std::string line)
{
    m_lines.push_back(std::move(line));
    changed();
}

void StringList::clear()
{
    if (m_lines.empty())
        return;
    m_lines.clear();
    changed();
}

void StringList::assign(std::vector<std::string> lines)
{
    // Same outcome as a clear followed by one add per line, with one notice instead of many;
    // an empty list that stays empty is no change at all.
    if (m_lines.empty() && lines.empty())
        return;
    m_lines = std::move(lines);
    changed();
}

void StringList::changed()
{
    if (m_onChange)
        m_onChange();
}

}  // namespace querytext
