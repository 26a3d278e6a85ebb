// Word splitting of a command text the way a POSIX shell splits words, and
// nothing else: single quotes take everything up to the next single quote
// literally, double quotes group and let a backslash escape only $ ` " \ and
// a line break, a backslash outside quotes escapes the next character, and a
// backslash before a line break joins the lines. There is no expansion of any
// kind (variables, wildcards, "~", command substitution) and no redirection
// or comments: "$HOME", "*", "2>/dev/null" and "#x" stay plain words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::shlex {

// The words of `text`; blanks, tabs and line breaks separate them, and an
// empty pair of quotes is an empty word. Fails with "No closing quotation"
// for a quote left open and "No escaped character" for a backslash at the end.
[[nodiscard]] Result<std::vector<std::string>> split(std::string_view text);

// The text as one shell word that nothing in it can change: as it is when it
// holds only letters, digits and @%+=:,./-_ (and is not empty), else in
// single quotes, each single quote inside written '"'"'.
[[nodiscard]] std::string quote(std::string_view text);

// The words quoted and joined by single blanks: a command line for /bin/sh.
[[nodiscard]] std::string join(const std::vector<std::string>& words);

}  // namespace lib::shlex
