#include "lib/check/thresholds.hpp"
#include "lib/core/numbers.hpp"

#include <charconv>
#include <limits>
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

    double v = 0;
    if (value.is_text()) {
        std::string cleaned;
        for (char c : value.text())
            if (c != '%') cleaned += c;
        v = to_float(cleaned);
    } else {
        v = value.to_double();
    }
    bool inside = !(v < r.start || v > r.end);
    return lib::ok(r.invert ? !inside : inside);
}

}  // namespace lib::base
