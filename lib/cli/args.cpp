/*
 * Turns the raw text of command-line options into values, or throws when the text does not
 * convert. Nagios ranges go through parse_range, which splits the text at the colon and gives each
 * written bound to parse_bound; a malformed bound leaves as an exception, while a well-formed but
 * impossible range comes back as a failed Result. The range option relies on that difference and
 * refuses only what throws. Several converters check the text and then hand it back unchanged, so
 * later readers parse it again. Nothing here keeps state between calls.
 */
#include "lib/cli/args.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::args {

namespace {

// Compares the whole text without stripping it, so "nonesuch" is an ordinary value.
bool is_none(std::string_view arg) { return txt::lower(arg) == "none"; }

std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

// Empty text is no number, which makes int_bound refuse "" and a lone sign.
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value is what bounds are compared by; the text is what messages show.
struct Bound {
    double value;
    std::string text;
};

// A range bound without a dot: an integer as users write it ("+5", " 12 ").
Bound int_bound(std::string_view text) {
    std::string_view s = txt::strip(text);
    bool negative = false;
    // Takes one sign at most: "+-5" leaves "-5", which the digit check refuses.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!is_digits(s))
        throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: {}", quoted(text)));
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // The loop above keeps the last digit, so "-007" becomes "-7" and "000" becomes "0"; the sign
    // is dropped for zero, so "-0" reads "0".
    Bound b{0, (negative && s != "0" ? "-" : "") + std::string(s)};
    // The digits are converted without their sign, which is applied afterwards. The fallback reads
    // b.text, which already carries the sign.
    if (const auto v = base::to_integer<long long>(s))
        b.value = negative ? -double(*v) : double(*v);
    else
        b.value = argparse::to_float(b.text);
    return b;
}

Bound parse_bound(std::string_view text) {
    // The dot alone picks the float reading: "1.5e3" is a float, while "1e3" goes to int_bound and
    // is refused for its "e".
    if (text.find('.') != std::string_view::npos) {
        const double v = argparse::to_float(text);
        return {v, base::num2str(v)};
    }
    return int_bound(text);
}

}  // namespace

std::vector<std::string> csv(std::string_view arg) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = arg.find(',', start);
        // Without a further comma the length is huge and substr cuts it at the end of the text.
        // After a trailing comma start equals the size, which substr still allows, so "a," gives
        // "a" and "".
        items.emplace_back(txt::strip(arg.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

std::optional<long long> int_or_none(std::string_view arg) {
    if (is_none(arg)) return std::nullopt;
    return argparse::to_int(arg);
}

std::optional<double> float_or_none(std::string_view arg) {
    if (is_none(arg)) return std::nullopt;
    return argparse::to_float(arg);
}

std::optional<std::string> str_or_none(std::string_view arg) {
    if (is_none(arg)) return std::nullopt;
    return std::string(arg);
}

Result<Range> parse_range(std::string_view text) {
    std::string_view s = text;
    Range r;
    if (!s.empty() && s[0] == '@') {
        r.invert = true;
        s.remove_prefix(1);
    }
    // A range without a colon sets only the end: "10" means 0 to 10.
    std::string_view start_text = "0", end_text;
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        end_text = s;
    } else {
        // Checked before a bound is read, so "1:2:x" fails here and does not throw.
        if (s.find(':', colon + 1) != std::string_view::npos) return fail("Not using range definition correctly");
        start_text = s.substr(0, colon);
        end_text = s.substr(colon + 1);
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    // These stay for a start of "~" and for an empty end: "~:5" runs from -inf to 5, "10:" from 10
    // to inf.
    Bound start{-inf, "-inf"}, end{inf, "inf"};
    if (start_text.empty())
        start = {0, "0"};
    else if (start_text != "~")
        start = parse_bound(start_text);
    // "~" has no special meaning as an end; it is parsed like a number and throws.
    if (!end_text.empty()) end = parse_bound(end_text);
    // Equal bounds pass. A lone "-5" fails, because its start is the default 0.
    if (start.value > end.value)
        return fail(fmt::format("Start {} must not be greater than end {}", start.text, end.text));
    r.start = start.value;
    r.end = end.value;
    r.start_text = std::move(start.text);
    r.end_text = std::move(end.text);
    return ok(std::move(r));
}

std::string range(std::string_view arg) {
    if (is_none(arg)) return std::string(arg);
    // A bound that is no number is refused here. A range that reads but
    // cannot hold (start above end, more than one colon) is left to
    // match_range, which ends the run with its own text where the range is
    // judged.
    try {
        (void)parse_range(arg);
    } catch (const std::exception&) {
        // Quotes the whole range, not just the bad bound, and gives the various conversion errors
        // one type.
        throw argparse::ArgumentTypeError(fmt::format("invalid range value: {}", quoted(arg)));
    }
    return std::string(arg);
}

std::optional<std::string> range_or_none(std::string_view arg) {
    if (is_none(arg)) return std::nullopt;
    return range(arg);
}

std::string number_text(std::string_view arg) {
    (void)argparse::to_float(arg);
    return std::string(arg);
}

std::string utf8_text(std::string_view arg) {
    if (!txt::is_utf8(arg)) throw argparse::ArgumentTypeError("the value is not UTF-8 text");
    return std::string(arg);
}

NumberUnitMethod number_unit_method(std::string_view arg, std::string_view unit,
                                    std::string_view method) {
    size_t pos = 0;
    auto digits = [&] {
        while (pos < arg.size() && arg[pos] >= '0' && arg[pos] <= '9') ++pos;
    };
    // Digits, one optional dot, digits: "1.2.3" stops after "1.2".
    digits();
    if (pos < arg.size() && arg[pos] == '.') ++pos;
    digits();
    std::string_view number = arg.substr(0, pos);
    // Returns before the size check, as there is no number to multiply.
    if (number.empty()) return {std::string(arg), txt::upper(unit), txt::upper(method)};

    NumberUnitMethod out{std::string(number), txt::upper(unit), txt::upper(method)};
    if (pos < arg.size()) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[pos])));
        // Only a listed letter is consumed. In "5FREE" the F is not one, so it stays for the
        // method below.
        if (std::string_view("%KMGTP").find(u) != std::string_view::npos) {
            out.unit = std::string(1, u);
            ++pos;
        }
    }
    // Four characters at most are compared, so text after the method does not matter; a shorter
    // tail such as "fre" keeps the default.
    std::string_view tail = arg.substr(pos, 4);
    if (txt::iequals(tail, "USED") || txt::iequals(tail, "FREE")) out.method = txt::upper(tail);
    // A size beyond the 64-bit range would stop at a limit (or turn into 0)
    // and make the threshold always or never reached.
    if (size_t power = std::string_view("KMGTP").find(out.unit); power != std::string_view::npos) {
        double bytes = base::to_float(out.number == "." ? "0" : out.number);
        // K is at index 0 and needs one multiplication, P at index 4 needs five.
        for (size_t i = 0; i <= power; ++i) bytes *= 1024;
        // The limit is 2^63. The negated comparison refuses infinity and NaN as well.
        if (!(bytes < 9223372036854775808.0))
            throw argparse::ArgumentTypeError(fmt::format("the size {}{} is larger than 8 EiB", out.number, out.unit));
    }
    return out;
}

std::string help(std::string_view flag) {
    if (flag == "--match")
        return "Any line matching this regular expression counts as a finding. The expression "
               "is applied to each line of the output, without flags set from outside such as "
               "a case-insensitive flag. Examples: `(?i)example` matches the word \"example\" "
               "in any letter case; `^(?!.*example).*$` matches every line that does not "
               "contain \"example\" (negative look-ahead); `^(?:ERROR|FATAL)*$` repeats a "
               "non-capturing group any number of times.";
    return {};
}

}  // namespace lib::args
