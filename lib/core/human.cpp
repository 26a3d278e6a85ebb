/*
 * Formats numbers as short texts with units and reads such texts back into bytes. The size and
 * rate formatters pick a power of 1000 or 1024 and print one decimal, while durations are split
 * into integer counts per unit. In the other direction human2bytes finds a unit in the text,
 * removes it and multiplies the remaining number; humanrange2bytes applies that to the parts of a
 * range.
 */
#include "lib/core/human.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::human {

namespace {

// 1000 to the powers 0 to 8, each the nearest double.
constexpr double POW1000[] = {1.0, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18, 1e21, 1e24};

std::string one_decimal(double value, std::string_view unit) {
    return fmt::format("{:.1f}{}", value, unit);
}

// The number divided by the largest power (1 to 8) of base that is at most
// the number, with that power's unit; below base the number itself.
std::string scaled(double number, bool binary, const char* const units[9]) {
    // For 1536 with base 1024 the loop takes one step, since 1024 fits and 1048576 does not, which
    // gives "1.5KiB".
    int power = 0;
    double size = 1;
    while (power < 8) {
        double next = binary ? size * 1024 : POW1000[power + 1];
        // Written as a negation so that NaN, for which the comparison is false, stops at once with
        // the first unit. Negative numbers stop there too.
        if (!(number >= next)) break;
        size = next;
        ++power;
    }
    return one_decimal(number / size, units[power]);
}

struct DurationUnit {
    const char* name;
    const char* long_name;
    std::uint64_t size;  // in seconds for s and up, in picoseconds below
};

// Largest first: seconds2human takes the count of one unit and passes the remainder to the next.
constexpr DurationUnit WHOLE_UNITS[] = {
    {"Y", "years", 31536000}, {"M", "months", 2592000}, {"W", "weeks", 604800},
    {"D", "days", 86400},     {"h", "hours", 3600},     {"m", "minutes", 60},
    {"s", "seconds", 1},
};
constexpr DurationUnit FRACTION_UNITS[] = {
    {"ms", "millisecs", 1000000000},
    {"us", "microsecs", 1000000},
    {"ns", "nanosecs", 1000},
    {"ps", "picosecs", 1},
};

std::string duration_part(std::string_view count, bool singular, const DurationUnit& unit,
                          bool full_name) {
    if (!full_name) return fmt::format("{}{}", count, unit.name);
    std::string_view name = unit.long_name;
    // Makes the singular by cutting the last letter, so a long name has to end in its plural "s".
    if (singular) name.remove_suffix(1);
    return fmt::format("{}{}", count, name);
}

void add_part(std::vector<std::string>& parts, std::uint64_t count, const DurationUnit& unit,
              bool full_name) {
    // Units with a count of zero are left out, so 3601 seconds read "1h 1s".
    if (count != 0) parts.push_back(duration_part(std::to_string(count), count == 1, unit, full_name));
}

// Turns the exception for unreadable text into an empty result, which lets callers choose their
// own fallback.
std::optional<double> read_number(std::string_view text) {
    try {
        return base::to_float(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Every occurrence of `what` in `text` replaced by `with`.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    size_t pos = 0;
    // `what` must not be empty: pos would never advance and the loop would not end.
    for (size_t hit; (hit = text.find(what, pos)) != std::string_view::npos;
         pos = hit + what.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(with);
    }
    out.append(text.substr(pos));
    return out;
}

// The product as whole bytes: cut toward zero, held at the integer range;
// not a number (or infinite) is a failure to read, 0.
long long whole_bytes(std::optional<double> number, double factor) {
    if (!number) return 0;
    double product = *number * factor;
    if (std::isnan(product)) return 0;
    product = std::trunc(product);
    // The bound is 2^63, as the largest long long has no exact double. Converting a double outside
    // the range is undefined, so both ends are checked before the cast; -2^63 itself is
    // representable and passes.
    if (product >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
    if (product < -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(product);
}

}  // namespace

std::string bytes2human(double bytes) {
    static const char* const units[9] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    return scaled(bytes, true, units);
}

std::string bits2human(double bits) { return bytes2human(bits / 8); }

std::string bps2human(double bps) {
    static const char* const units[9] = {"bps",  "Kbps", "Mbps", "Gbps", "Tbps",
                                         "Pbps", "Ebps", "Zbps", "Ybps"};
    return scaled(bps, false, units);
}

std::string number2human(double number) {
    static const char* const suffixes[9] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    int index = 0;
    // Zero and non-finite numbers have no usable logarithm and keep index 0.
    if (std::isfinite(number) && number != 0) {
        // A third of the decimal logarithm counts the thousands: 1500 gives about 1.06, so index 1
        // and "1.5K". The absolute value lets negative numbers scale as well, and the index is
        // held between 0 and 8 to stay inside the tables.
        double third = std::log10(std::fabs(number)) / 3;
        index = third < 1 ? 0 : third >= 8 ? 8 : static_cast<int>(third);
    }
    return one_decimal(number / POW1000[index], suffixes[index]);
}

std::string number2human(std::string_view number) {
    auto value = read_number(number);
    // Text that does not read as a number is returned unchanged.
    return value ? number2human(*value) : std::string(number);
}

// For 90061.5 the parts are 1D, 1h, 1m, 1s and 500ms; keep_short leaves "1D 1h".
std::string seconds2human(double seconds, bool keep_short, bool full_name) {
    if (!std::isfinite(seconds)) return fmt::format("{}", seconds);
    std::string sign;
    if (seconds < 0) {
        sign = "-";
        seconds = -seconds;
    }
    // Whole seconds and picoseconds, counted as integers so that 0.5 s is
    // 500ms and not 499ms and a remainder.
    double whole = std::floor(seconds);
    auto picos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e12));
    // Rounding can fill the whole second: a fraction of 0.9999999999999 becomes 10^12 picoseconds
    // and is carried over, giving "1s".
    if (picos >= 1000000000000ULL) {
        whole += 1;
        picos -= 1000000000000ULL;
    }
    std::vector<std::string> parts;
    std::uint64_t rest = 0;
    constexpr double year = 31536000;
    // From 2^63 on, the seconds are split in floating-point instead, since the integer path is
    // bounded by this check. The remainder of a year is small again and goes through the same
    // loop.
    if (whole < 9223372036854775808.0) {
        rest = static_cast<std::uint64_t>(whole);
        add_part(parts, rest / 31536000, WHOLE_UNITS[0], full_name);
        rest %= 31536000;
    } else {
        double years = std::floor(whole / year);
        parts.push_back(duration_part(fmt::format("{:.0f}", years), false, WHOLE_UNITS[0], full_name));
        rest = static_cast<std::uint64_t>(std::fmod(whole, year));
    }
    for (size_t i = 1; i < std::size(WHOLE_UNITS); ++i) {
        add_part(parts, rest / WHOLE_UNITS[i].size, WHOLE_UNITS[i], full_name);
        rest %= WHOLE_UNITS[i].size;
    }
    for (const auto& unit : FRACTION_UNITS) {
        add_part(parts, picos / unit.size, unit, full_name);
        picos %= unit.size;
    }
    // Keeps the two largest units that are present, which need not be neighbours; the rest is cut,
    // not rounded.
    if (keep_short && parts.size() > 2) parts.resize(2);
    // Zero, or a value that rounds to no picosecond, gives an empty text without a sign.
    if (parts.empty()) return {};
    return sign + fmt::format("{}", fmt::join(parts, " "));
}

std::string seconds2human(std::string_view seconds, bool keep_short, bool full_name) {
    // Unlike number2human for text, a failure to read is not caught here and reaches the caller.
    return seconds2human(base::to_float(seconds), keep_short, full_name);
}

long long human2bytes(std::string_view size, bool binary) {
    std::string text = txt::lower(size);
    static constexpr std::string_view binary_units[] = {"kib", "mib", "gib", "tib",
                                                        "pib", "eib", "zib", "yib"};
    // The three-letter units are tried before the single letters, because "kib" also contains "k".
    // The factor grows along with the search: "1.5kib" matches at 1024 and gives 1536.
    double factor = 1;
    for (auto unit : binary_units) {
        factor *= 1024;
        if (text.find(unit) != std::string::npos)
            return whole_bytes(read_number(replace_all(text, unit, "")), factor);
    }
    static constexpr std::string_view letters = "kmgtpezy";
    factor = 1;
    for (size_t i = 0; i < letters.size(); ++i) {
        factor = binary ? factor * 1024 : POW1000[i + 1];
        // This array has no terminating NUL, so the views below are given their lengths.
        const char unit[] = {letters[i], 'b'};
        std::string_view with_b(unit, 2), alone(unit, 1);
        if (text.find(alone) != std::string::npos)
            return whole_bytes(read_number(replace_all(replace_all(text, with_b, ""), alone, "")),
                               factor);
    }
    if (text.find('b') != std::string::npos) return whole_bytes(read_number(replace_all(text, "b", "")), 1);
    return whole_bytes(read_number(text), 1);
}

std::string humanrange2bytes(std::string_view range) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A trailing colon leads to one last empty part at start == size; setting start behind the
    // colon then ends the loop.
    while (start <= range.size()) {
        size_t colon = range.find(':', start);
        if (colon == std::string_view::npos) colon = range.size();
        std::string_view part = range.substr(start, colon - start);
        start = colon + 1;
        if (part.empty()) continue;
        std::string size;
        for (char c : part)
            if (c != '-' && c != '~' && c != '@') size += c;
        // The size is replaced inside its part, so the range signs keep their place: "@1KiB:2KiB"
        // becomes "@1024:2048". A part made of signs alone, such as "~", is kept as it is.
        parts.push_back(size.empty() ? std::string(part)
                                     : replace_all(part, size, std::to_string(human2bytes(size))));
    }
    std::string out = fmt::format("{}", fmt::join(parts, ":"));
    // Empty parts were skipped above, so an open start or end has to get its colon back: "1KiB:"
    // gives "1024:". For ":" alone the first test adds the single colon.
    if (!range.empty() && range.front() == ':') return ":" + out;
    if (!range.empty() && range.back() == ':') return out + ":";
    return out;
}

}  // namespace lib::human
