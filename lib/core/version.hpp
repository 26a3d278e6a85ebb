// Version texts read as numbers: comparable tuples ("3.0.11" above "3.0.7")
// and one number for performance data. Pure parsing, no I/O: the end-of-life
// judgement and the release lookups that compare versions live in
// lib::lifecycle (lib/frames/lifecycle.hpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace lib::version {

inline constexpr const char* VERSION = "2026121601";

// A version reduced to a fixed number of integers, compared element by
// element from the left: (3, 0, 11) > (3, 0, 7).
using VersionTuple = std::vector<long long>;

// Keeps only digits, "." and "-", reads "-" as ".", and takes the first
// `parts` numbers, filled up with 0: "v5.13.19-4-pve" gives (5, 13, 19),
// "3.13.0rc1" gives (3, 13, 1), a text without digits (0, 0, 0). A number too
// large for the tuple counts as the largest one it can hold.
[[nodiscard]] VersionTuple version(std::string_view text, std::size_t parts = 3);

// The version as one number for performance data: the first number, a ".",
// and all further digits run together ("17.3.2.0" gives 17.32, "8" gives
// 8.0). Throws std::invalid_argument for a text without digits.
[[nodiscard]] double version2float(std::string_view text);

}  // namespace lib::version
