#include "lib/check/thresholds.hpp"
#include "lib/core/numbers.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"

namespace lib::base {

namespace {

// Whether the text is made of "-", "." and digits (and the characters of
// `more`), or empty: a number as performance data carries it, which cannot
// end an item early.
bool is_perf_number(std::string_view text, std::string_view more = {}) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || more.find(c) != std::string_view::npos))
            return false;
    return true;
}

// A number with one of the units performance data knows, or empty.
bool is_perf_value(std::string_view text) {
    for (std::string_view unit : {"ms", "us", "KB", "MB", "GB", "TB", "s", "%", "B", "c"})
        if (text.size() > unit.size() && text.ends_with(unit)) {
            text.remove_suffix(unit.size());
            break;
        }
    return is_perf_number(text);
}

// A field of an item: numbers as this program writes them; a text (which
// may come from outside) only when it is a number, else `otherwise`.
std::string_view perf_field(const Value& field, bool is_number, std::string_view otherwise = {}) {
    return !field.is_text() || is_number ? std::string_view(field.text()) : otherwise;
}

// A number written in decimal ("-12.50", "18446744073709551615", "1e+16"):
// its sign, its significant digits (no leading or trailing zeros, none for
// zero) and its exponent, the value being 0.<digits> times 10^exponent.
struct Decimal {
    bool negative = false;
    std::string digits;
    long long exponent = 0;
};

std::optional<Decimal> read_decimal(std::string_view text) {
    text = txt::strip(text);
    Decimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
    long long before_point = 0;
    bool point = false;
    bool digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
            if (!point) ++before_point;
            // A leading zero moves the first significant digit one place down.
            if (c == '0' && d.digits.empty())
                --before_point;
            else
                d.digits += c;
        } else {
            break;
        }
    }
    if (!digit) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::string_view rest = text.substr(i + 1);
        if (rest.size() > 10) return std::nullopt;
        const auto e = to_integer<long long>(rest);
        if (!e) return std::nullopt;
        exponent = *e;
        i = text.size();
    }
    if (i != text.size()) return std::nullopt;
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) return Decimal{};
    d.exponent = before_point + exponent;
    return d;
}

int sign_of(const Decimal& d) { return d.digits.empty() ? 0 : d.negative ? -1 : 1; }

// -1, 0 or 1 as `a` lies below, at or above `b`, each a number and the text
// it was read from. Doubles keep the order of every two numbers they tell
// apart; numbers that round to one double (integers past 2^53, as an
// unsigned 64-bit count and a bound one below it) are told apart by their
// decimal texts, where both are such.
int compare(double a, std::string_view a_text, double b, std::string_view b_text) {
    if (a < b) return -1;
    if (a > b) return 1;
    const auto x = read_decimal(a_text);
    const auto y = read_decimal(b_text);
    if (!x || !y) return 0;
    if (sign_of(*x) != sign_of(*y)) return sign_of(*x) < sign_of(*y) ? -1 : 1;
    int magnitude = 0;
    if (x->exponent != y->exponent)
        magnitude = x->exponent < y->exponent ? -1 : 1;
    else if (const int c = x->digits.compare(y->digits); c != 0)
        magnitude = c < 0 ? -1 : 1;
    return x->negative ? -magnitude : magnitude;
}

}  // namespace

std::string get_perfdata(std::string_view label, const Value& value, std::string_view unit,
                         const Value& warn, const Value& crit, const Value& min,
                         const Value& max) {
    // Labels often carry outside text (a mount point, an interface): a quote
    // is doubled, and "=" and control characters, which would end the label
    // or the line, become "_".
    std::string quoted_label = "'";
    for (char c : label) {
        if (c == '\'')
            quoted_label += "''";
        else if (c == '=' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f)
            quoted_label += '_';
        else
            quoted_label += c;
    }
    quoted_label += '\'';
    // Values may be outside text too: one that is no number is "U" (not
    // determined), a threshold or bound that is none is left out.
    constexpr std::string_view RANGE = ":~@";
    const bool known = !value.is_text() || is_perf_value(value.text());
    return fmt::format("{}={}{};{};{};{};{} ", quoted_label, perf_field(value, known, "U"), known ? unit : "",
                       perf_field(warn, is_perf_number(warn.text(), RANGE)),
                       perf_field(crit, is_perf_number(crit.text(), RANGE)),
                       perf_field(min, is_perf_number(min.text())), perf_field(max, is_perf_number(max.text())));
}

int get_worst(int state1, int state2) {
    if (state1 == STATE_CRIT || state2 == STATE_CRIT) return STATE_CRIT;
    if (state1 == STATE_WARN || state2 == STATE_WARN) return STATE_WARN;
    if (state1 == STATE_UNKNOWN || state2 == STATE_UNKNOWN) return STATE_UNKNOWN;
    return STATE_OK;
}

std::string_view state_summary(int state) {
    if (state == STATE_CRIT) return "There are critical errors.";
    if (state == STATE_WARN) return "There are warnings.";
    return "Everything is ok.";
}

std::string state2str(int state, bool empty_ok, std::string_view prefix, std::string_view suffix) {
    const char* word = nullptr;
    switch (state) {
        case STATE_OK:
            if (empty_ok) return {};
            word = "[OK]";
            break;
        case STATE_WARN: word = "[WARNING]"; break;
        case STATE_CRIT: word = "[CRITICAL]"; break;
        case STATE_UNKNOWN: word = "[UNKNOWN]"; break;
        default: return std::to_string(state);
    }
    return fmt::format("{}{}{}", prefix, word, suffix);
}

std::optional<int> str2state(std::string_view word, bool ignore_error) {
    // The first four characters (not bytes) of the lower-cased word.
    std::string low = txt::lower(word);
    size_t end = 0;
    int chars = 0;
    while (end < low.size()) {
        if ((static_cast<unsigned char>(low[end]) & 0xC0) != 0x80) {
            if (chars == 4) break;
            ++chars;
        }
        ++end;
    }
    std::string_view head(low.data(), end);
    if (head == "ok") return STATE_OK;
    if (head == "warn") return STATE_WARN;
    if (head == "crit") return STATE_CRIT;
    if (head == "unkn") return STATE_UNKNOWN;
    if (ignore_error) return STATE_UNKNOWN;
    return std::nullopt;
}

int get_state(const Value& value, const Value& warn, const Value& crit, std::string_view op) {
    if (op == "range") {
        if (crit.present() && !coe(match_range(value, crit))) return STATE_CRIT;
        if (warn.present() && !coe(match_range(value, warn))) return STATE_WARN;
        return STATE_OK;
    }
    bool (*compare)(double, double) = nullptr;
    if (op == "ge")
        compare = [](double a, double b) { return a >= b; };
    else if (op == "gt")
        compare = [](double a, double b) { return a > b; };
    else if (op == "le")
        compare = [](double a, double b) { return a <= b; };
    else if (op == "lt")
        compare = [](double a, double b) { return a < b; };
    else if (op == "eq")
        compare = [](double a, double b) { return a == b; };
    else if (op == "ne")
        compare = [](double a, double b) { return a != b; };
    else
        return STATE_UNKNOWN;
    double v = value.to_double();
    if (crit.present() && compare(v, crit.to_double())) return STATE_CRIT;
    if (warn.present() && compare(v, warn.to_double())) return STATE_WARN;
    return STATE_OK;
}

Result<bool> match_range(const Value& value, const Value& range) {
    if (!range.present() || txt::lower(range.text()) == "none") return lib::ok(true);
    auto parsed = args::parse_range(range.text());
    if (!parsed.ok) return lib::fail(std::move(parsed.error));
    const args::Range& r = parsed.value;

    std::string cleaned;
    double v = 0;
    if (value.is_text()) {
        for (char c : value.text())
            if (c != '%') cleaned += c;
        v = to_float(cleaned);
    } else {
        cleaned = value.text();
        v = value.to_double();
    }
    bool inside = !(compare(v, cleaned, r.start, r.start_text) < 0 || compare(v, cleaned, r.end, r.end_text) > 0);
    return lib::ok(r.invert ? !inside : inside);
}

}  // namespace lib::base
