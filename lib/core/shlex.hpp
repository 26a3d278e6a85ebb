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

// The word as a POSIX shell reads it back as exactly that one word: as it is
// when it holds only letters, digits and "@%+=:,./-_", otherwise in single
// quotes, a single quote inside written '"'"'. For showing a command to a
// person; commands run from argument lists.
[[nodiscard]] std::string quote(std::string_view word);
// The words quoted and joined by blanks.
[[nodiscard]] std::string join(const std::vector<std::string>& words);

}  // namespace lib::shlex
