#pragma once

// What the completion's pieces share: the scan of a statement's words (names, quoted names,
// punctuation) and the tables it names.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace querytext::completion::detail {

bool isNameByte(unsigned char c);
std::string upperAscii(std::string_view text);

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
std::vector<Token> tokenize(std::string_view text);

const std::unordered_set<std::string> &keywordSet();
bool isKeyword(const Token &token);
bool isWord(const Token &token, const char *word);
bool isName(const Token &token);
bool isPunct(const Token &token, char c);
bool isTableWord(const Token &token);

// A table the statement names, with the alias it has there.
struct TableRef
{
    std::string schema;
    std::string name;
    std::string alias;
};

std::vector<TableRef> tableRefs(const std::vector<Token> &tokens);

// The statement around the cursor: from the semicolon before it to the one after it.
std::string_view statementAround(std::string_view text, std::size_t cursor, std::size_t &offset);

}  // namespace querytext::completion::detail
