/*
 * Turns numbers into output text and user text back into numbers, with rounding and shares in
 * between. Rounding to one decimal goes through printed text, so the result agrees with what
 * printing at that precision shows. Reading takes a text whole or throws, and no state is kept
 * between calls.
 */
#include "lib/core/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace lib::base {

namespace {

// White space around a number as users write it: what lib::txt::strip
// removes (txt formats its numbers with this module, so it cannot serve here).
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

}  // namespace

std::string num2str(double value) {
    std::string out = fmt::format("{}", value);
    // An exponent, "nan" or "inf" keeps the suffix off just as a point does: "5" becomes "5.0",
    // "1e+16" stays.
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

double round1(double value) {
    // Beyond 2^53 a double holds no fraction to round.
    if (!(value > -9007199254740992.0 && value < 9007199254740992.0)) return value;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    // Adding 0.0 turns the -0.0 read back for -0.04 into 0.0.
    return std::strtod(text, nullptr) + 0.0;
}

double percent(double part, double whole) { return whole == 0 ? 0.0 : part / whole * 100; }

long long round_int(double value) { return static_cast<long long>(std::nearbyint(value)); }

double to_float(std::string_view text) {
    std::string_view s = trimmed(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // from_chars takes a minus itself, so without this check "--1" would read as 1.
    if (!s.empty() && s[0] != '+' && s[0] != '-') {
        double v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ptr == s.data() + s.size()) {
            // from_chars leaves v at 0 when the number is out of range; strtod gives infinity for
            // "1e400".
            if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
            if (ec == std::errc{} || ec == std::errc::result_out_of_range) return negative ? -v : v;
        }
    }
    throw std::invalid_argument(fmt::format("could not convert string to float: {}", quoted(text)));
}

}  // namespace lib::base
