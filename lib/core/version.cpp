/*
 * Both readers walk the text once and skip characters they do not know, one collecting a number
 * per run of digits, the other building a single decimal text that is parsed at the end.
 */
#include "lib/core/version.hpp"

#include <charconv>
#include <climits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"

namespace lib::version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits; one too long for the type compares above every other.
long long to_number(std::string_view digits) {
    return base::to_integer<long long>(digits).value_or(LLONG_MAX);
}

}  // namespace

VersionTuple version(std::string_view text, std::size_t parts) {
    VersionTuple out;
    out.reserve(parts);
    std::string digits;
    auto flush = [&] {
        if (!digits.empty() && out.size() < parts) out.push_back(to_number(digits));
        digits.clear();
    };
    for (char c : text) {
        // A skipped letter does not end the run: in "3.13.0rc1" the last run becomes "01", which
        // is 1.
        if (is_digit(c))
            digits += c;
        else if (c == '.' || c == '-')
            flush();
    }
    // The last run has no separator behind it and would be lost without this call.
    flush();
    out.resize(parts, 0);
    return out;
}

double version2float(std::string_view text) {
    std::string number;
    bool dot = false;
    bool digit = false;
    for (char c : text) {
        if (is_digit(c)) {
            number += c;
            digit = true;
        } else if (c == '.' && !dot) {
            number += c;
            dot = true;
        }
    }
    // A lone "." is not enough: "v." ends up here too.
    if (!digit) throw std::invalid_argument(fmt::format("no number in the version text '{}'", text));
    double value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}

}  // namespace lib::version
