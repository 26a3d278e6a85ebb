// Text helpers shared by plugins and the data-access library. Text is UTF-8
// carried as bytes in a std::string.
#pragma once

#include <string>
#include <string_view>

namespace lib::txt {

inline constexpr const char* VERSION = "2024033101";

// White space as strip() removes it: blanks, tabs, line breaks, \v and \f.
inline constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

[[nodiscard]] std::string_view strip(std::string_view text);
[[nodiscard]] std::string_view lstrip(std::string_view text);
[[nodiscard]] std::string_view rstrip(std::string_view text);

// ASCII letters in lower or upper case; other bytes unchanged.
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);

}  // namespace lib::txt
