#pragma once

#include "querytext/StringList.h"

#include <string>
#include <string_view>
#include <vector>

namespace querytext {

// The one text a query hands to the database, made from its lines: each line followed by CR LF;
// outside quotes (', " and ` each open and close a literal) a colon followed by a name is a
// parameter marker, replaced by "?"; a doubled colon is no marker and reaches the database as one
// colon; the name runs to the next space, comma, semicolon, right parenthesis, line end or the
// end of the text.
struct Statement
{
    std::string text;                     // with every marker replaced by "?"
    std::vector<std::string> parameters;  // one per marker, in order, duplicates included
};

std::string joinLines(const std::vector<std::string> &lines);  // each line + "\r\n"
Statement scanParameters(std::string_view joinedText);
Statement buildStatement(const StringList &queryText);

}  // namespace querytext
