/*
 * Ends a plugin run and produces what it prints: status lines, performance data, state words,
 * threshold verdicts and text tables. Text goes to stdout through write_out, and an ending is a
 * thrown Exit that carries the code up to run, which flushes and returns it. Failures join that
 * path in cu, which prints the exception being handled before it throws Exit. Threshold checks go
 * from get_state through match_range to parse_bound and to_float. The record helpers work on
 * ordered JSON objects, and read_int and read_float decide how guess_type converts a value.
 */
#include "lib/base.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/txt.hpp"

namespace lib::base {

namespace {

// Takes the length from the view, so the text needs no terminating zero. The bytes may stay in the
// stdio buffer until run or on_terminate flushes it.
void write_out(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

// The C++ runtime returns the readable name in a malloc buffer, so it is copied and then released
// with free, which accepts null as well. A name that cannot be converted comes back as given.
std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable) ? readable : name;
    std::free(readable);
    return out;
}

// The report of the failure being handled: its type and its text, with "<"
// and ">" turned into "'" so that web front ends show it as text. Empty when
// no failure is being handled.
std::string failure_report() {
    std::exception_ptr current = std::current_exception();
    if (!current) return {};
    std::type_info* type = abi::__cxa_current_exception_type();
    std::string report = type ? demangle(type->name()) : "unknown failure";
    // Rethrowing gives access to the object behind the pointer. A std::invalid_argument with the
    // text "bad" gives "std::invalid_argument: bad"; a thrown int has no text and leaves just
    // "int".
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        report += ": ";
        report += e.what();
    } catch (...) {
    }
    for (char& c : report)
        if (c == '<' || c == '>') c = '\'';
    return report;
}

// Installed by run for failures its catch blocks cannot get, such as an exception leaving a
// noexcept function. _exit neither runs destructors nor flushes stdio, so the explicit fflush is
// what gets the report out.
[[noreturn]] void on_terminate() {
    std::string report = failure_report();
    if (report.empty()) report = "the program was terminated";
    write_out(report);
    write_out("\n");
    std::fflush(stdout);
    _exit(STATE_UNKNOWN);
}

// Refuses empty text and signs. Callers take one sign off first, so "+-5" fails here, and
// from_chars can afterwards fail only on a number that is too large.
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A range bound without a dot: an integer as users write it ("+5", " 12 ").
double to_int_bound(std::string_view text, std::string& text_form) {
    std::string_view s = txt::strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign alone leaves empty text and fails here. So do "1e3" and "inf", which parse_bound
    // sends this way because they have no dot.
    if (!is_digits(s))
        throw std::invalid_argument(
            fmt::format("invalid literal for int() with base 10: {}", quoted(text)));
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // This normalised form appears in the error text of match_range: " +007 " gives "7" and "-0"
    // gives "0".
    text_form = (negative && s != "0" ? "-" : "") + std::string(s);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return negative ? -double(v) : double(v);
    // Only the range of long long can have been exceeded, so the digits are read as a
    // floating-point number instead.
    return to_float(text_form);
}

struct Bound {
    double value;
    std::string text;
};

// The dot decides how a bound is read: "10.50" goes through to_float and shows as "10.5", while
// "10" is read as an integer and shows as "10", not "10.0".
Bound parse_bound(std::string_view text) {
    if (text.find('.') != std::string_view::npos) {
        double v = to_float(text);
        return {v, num2str(v)};
    }
    Bound b{};
    b.value = to_int_bound(text, b.text);
    return b;
}

using nlohmann::ordered_json;

// The length in characters of UTF-8 text. A byte that does not belong to a
// well-formed sequence counts as one character, as it is shown as one.
size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char c = byte(i);
        size_t len = 1;
        // Some lead bytes narrow the range of the second byte. This keeps out overlong forms
        // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // The length check comes first, so a sequence cut off at the end of the text is not read
        // past that end.
        bool whole = len > 1 && i + len <= text.size() && byte(i + 1) >= lo && byte(i + 1) <= hi;
        for (size_t k = 2; whole && k < len; ++k) whole = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
        // A broken sequence advances by one byte and its remaining bytes are examined on their
        // own, so a three-byte character cut to two bytes counts as 2.
        i += whole ? len : 1;
    }
    return count;
}

// Integers (booleans as 0 and 1) widened so that sums cannot overflow.
__int128 as_int128(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    return static_cast<__int128>(v.get<std::int64_t>());
}

double as_double(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

// A float on either side makes the sum a float. Otherwise the exact sum takes the first kind that
// fits: signed, unsigned, then double, which may lose digits. 9223372036854775807 + 1 is past the
// signed range and becomes the unsigned 9223372036854775808.
ordered_json add_numbers(const ordered_json& a, const ordered_json& b) {
    if (a.is_number_float() || b.is_number_float()) return as_double(a) + as_double(b);
    __int128 sum = as_int128(a) + as_int128(b);
    if (sum >= std::numeric_limits<std::int64_t>::min() &&
        sum <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(sum);
    if (sum >= 0 && sum <= std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::uint64_t>(sum);
    return static_cast<double>(sum);
}

// The first numeric value of a key is stored as it is, so a boolean met once stays a boolean. It
// becomes a number when a second value is added: true + 1 gives 2.
void add_map(ordered_json& sums, const ordered_json& map) {
    if (!map.is_object()) return;
    for (const auto& [key, value] : map.items()) {
        if (!is_numeric(value)) continue;
        auto it = sums.find(key);
        if (it == sums.end())
            sums[key] = value;
        else
            *it = add_numbers(*it, value);
    }
}

// The value as an integer the way int() of a script reads it: numbers (a
// float cut to its integer part), booleans, and texts of digits with an
// optional sign and white space around them.
std::optional<ordered_json> read_int(const ordered_json& v) {
    if (v.is_boolean()) return ordered_json(v.get<bool>() ? 1 : 0);
    if (v.is_number_integer()) return v;
    if (v.is_number_float()) {
        // The upper limits are exclusive because 2^63 and 2^64 are exact doubles, while the
        // largest integers below them are not. NaN and the infinities fail both tests and give
        // nothing.
        double cut = std::trunc(v.get<double>());
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)
            return ordered_json(static_cast<std::int64_t>(cut));
        if (cut >= 0 && cut < 18446744073709551616.0)
            return ordered_json(static_cast<std::uint64_t>(cut));
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = txt::strip(v.get_ref<const std::string&>());
    bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // Text such as "1.0" or "1e3" stops here, which lets guess_type go on to read_float.
    if (!is_digits(s)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{}) return std::nullopt;
    if (!negative) {
        if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return ordered_json(static_cast<std::int64_t>(magnitude));
        return ordered_json(magnitude);
    }
    // The smallest signed integer has a magnitude one above the largest, so "-9223372036854775808"
    // still fits. Negating in 128 bits avoids an overflow for that value.
    if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1)
        return ordered_json(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    return std::nullopt;
}

// The fallback after read_int in guess_type. Text that is no number makes to_float throw, which
// becomes an empty result here.
std::optional<double> read_float(const ordered_json& v) {
    if (is_numeric(v)) return as_double(v);
    if (!v.is_string()) return std::nullopt;
    try {
        return to_float(v.get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

// Since the ending is an exception, a catch-all between the caller and run must let Exit pass, or
// the run goes on.
void exit(int code) { throw Exit{code}; }

std::string num2str(double value) {
    std::string out = fmt::format("{}", value);
    // fmt writes whole values without a dot, so 5 needs the ".0". An exponent, "inf" and "nan"
    // each contain one of the searched letters and stay as they are.
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

// NaN and the infinities fail the range check and come back unchanged.
double round1(double value) {
    // Beyond 2^53 a double holds no fraction to round.
    if (!(value > -9007199254740992.0 && value < 9007199254740992.0)) return value;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    // Adding 0.0 turns a negative zero into a plain one: -0.04 is written as "-0.0" and returned
    // as 0.0.
    return std::strtod(text, nullptr) + 0.0;
}

// nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives
// 4.
long long round_int(double value) { return static_cast<long long>(std::nearbyint(value)); }

double to_float(std::string_view text) {
    std::string_view s = txt::strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // from_chars takes no plus but does accept a minus, so without this check "+-5" would be read
    // as -5.
    if (!s.empty() && s[0] != '+' && s[0] != '-') {
        double v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ptr == s.data() + s.size()) {
            // from_chars leaves v untouched when the number is out of range, so strtod supplies
            // the value: "1e999" gives infinity and "1e-999" gives zero.
            if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
            if (ec == std::errc{} || ec == std::errc::result_out_of_range) return negative ? -v : v;
        }
    }
    throw std::invalid_argument(fmt::format("could not convert string to float: {}", quoted(text)));
}

void oao(std::string_view message, int state, std::string_view perfdata, bool always_ok) {
    std::string out(txt::strip(message));
    // In plugin output "|" starts the performance data, so one inside the message would cut the
    // message short.
    for (char& c : out)
        if (c == '|') c = '!';
    if (always_ok) out += " (always ok)";
    if (!perfdata.empty()) {
        out += '|';
        out += txt::strip(perfdata);
    }
    out += '\n';
    write_out(out);
    exit(always_ok ? STATE_OK : state);
}

// Meant for a catch block, where failure_report finds the current exception; run uses it for what
// escapes main_fn. Outside a handler it prints nothing and just ends the run.
void cu() {
    std::string report = failure_report();
    if (!report.empty()) {
        write_out(report);
        write_out("\n");
    }
    exit(STATE_UNKNOWN);
}

void cu(std::string_view message) {
    std::string report = failure_report();
    write_out(txt::strip(message));
    write_out("\n");
    if (!report.empty()) {
        write_out("\n");
        write_out(report);
        write_out("\n");
    }
    exit(STATE_UNKNOWN);
}

// The part of coe that does not depend on the result's type. The error is printed as it is,
// without the stripping and "|" replacement of oao.
void detail::coe_fail(const std::string& error, int state) {
    write_out(error);
    write_out("\n");
    exit(state);
}

// A value that is not present has empty text, which leaves its place empty but keeps the
// semicolons: label "load", value 1.5 and warn 4 give "'load'=1.5;4;;; ".
std::string get_perfdata(std::string_view label, const Value& value, std::string_view unit,
                         const Value& warn, const Value& crit, const Value& min,
                         const Value& max) {
    return fmt::format("'{}'={}{};{};{};{};{} ", label, value.text(), unit, warn.text(),
                       crit.text(), min.text(), max.text());
}

// Goes by rank, not by number: UNKNOWN exits with 3 yet ranks below WARN, so a plain maximum would
// be wrong. A number that is none of the four states counts as OK.
int get_worst(int state1, int state2) {
    if (state1 == STATE_CRIT || state2 == STATE_CRIT) return STATE_CRIT;
    if (state1 == STATE_WARN || state2 == STATE_WARN) return STATE_WARN;
    if (state1 == STATE_UNKNOWN || state2 == STATE_UNKNOWN) return STATE_UNKNOWN;
    return STATE_OK;
}

// Prefix and suffix go only with a word. A suppressed OK gives wholly empty text, and a number
// that is no state gives its bare digits.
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
        // UTF-8 continuation bytes have the form 10xxxxxx and do not count. The loop stops at the
        // start of the fifth character, so the cut does not split one.
        if ((static_cast<unsigned char>(low[end]) & 0xC0) != 0x80) {
            if (chars == 4) break;
            ++chars;
        }
        ++end;
    }
    std::string_view head(low.data(), end);
    // The whole head must match: "warning" is cut to "warn" and matches, but "okay" stays "okay"
    // and is not taken for "ok".
    if (head == "ok") return STATE_OK;
    if (head == "warn") return STATE_WARN;
    if (head == "crit") return STATE_CRIT;
    if (head == "unkn") return STATE_UNKNOWN;
    if (ignore_error) return STATE_UNKNOWN;
    return std::nullopt;
}

int get_state(const Value& value, const Value& warn, const Value& crit, std::string_view op) {
    // A value outside its range raises the state, and crit is tried first. Value 15 with warn "10"
    // and crit "20" lies outside 0 to 10 but inside 0 to 20, which gives WARN.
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
    // Converted after the operator is known, so an unknown operator gives UNKNOWN even for text
    // that is no number. With a known one such text throws, even when neither threshold is
    // present.
    double v = value.to_double();
    if (crit.present() && compare(v, crit.to_double())) return STATE_CRIT;
    if (warn.present() && compare(v, warn.to_double())) return STATE_WARN;
    return STATE_OK;
}

Result<bool> match_range(const Value& value, const Value& range) {
    if (!range.present() || txt::lower(range.text()) == "none") return lib::ok(true);
    std::string_view s = range.text();
    bool invert = false;
    if (!s.empty() && s[0] == '@') {
        invert = true;
        s.remove_prefix(1);
    }
    // Without a colon the text is the end, so "10" means 0 to 10. With one, ":10" means the same,
    // "10:" means 10 and above, and "~:10" has no lower limit.
    std::string_view start_text = "0", end_text;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        end_text = s;
    } else {
        if (s.find(':', colon + 1) != std::string_view::npos)
            return lib::fail("Not using range definition correctly");
        start_text = s.substr(0, colon);
        end_text = s.substr(colon + 1);
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    Bound start{-inf, "-inf"}, end{inf, "inf"};
    if (start_text.empty())
        start = {0, "0"};
    else if (start_text != "~")
        start = parse_bound(start_text);
    if (!end_text.empty()) end = parse_bound(end_text);
    // Equal bounds are allowed, so "5:5" matches just 5. "20:10" fails with "Start 20 must not be
    // greater than end 10".
    if (start.value > end.value)
        return lib::fail(
            fmt::format("Start {} must not be greater than end {}", start.text, end.text));

    double v = 0;
    // Percent signs are dropped from a text value, so "85%" is judged as 85. Bounds get no such
    // treatment, and a "%" in one throws.
    if (value.is_text()) {
        std::string cleaned;
        for (char c : value.text())
            if (c != '%') cleaned += c;
        v = to_float(cleaned);
    } else {
        v = value.to_double();
    }
    // Both bounds belong to the range. NaN counts as inside, since both comparisons are then
    // false. With "@10:20" the value 15 is inside, so the result is false.
    bool inside = !(v < start.value || v > end.value);
    return lib::ok(invert ? !inside : inside);
}

std::string get_table(TableRows& rows, const std::vector<std::string>& keys,
                      const std::vector<std::string>& header, bool strip, std::string_view sort_key,
                      bool sort_descending) {
    if (rows.empty()) return {};
    const bool with_header = !header.empty();
    ordered_json header_record = ordered_json::object();
    // Pairs up to the shorter list. A key left without a header text is missing from the header
    // record, so the column check below reports it as unknown.
    for (size_t i = 0; with_header && i < keys.size() && i < header.size(); ++i)
        header_record[keys[i]] = header[i];

    // The records to render, in order. With a sort key the header record is
    // our own; without one it joins the caller's list.
    std::vector<ordered_json*> shown;
    shown.reserve(rows.size() + 1);
    if (!sort_key.empty()) {
        const std::string key(sort_key);
        // Every row is checked before anything changes, so a throw leaves the caller's rows as
        // they were. The comparison below relies on the key being there.
        for (const auto& row : rows)
            if (!row.is_object() || !row.contains(key))
                throw std::invalid_argument(fmt::format("Unknown sort key \"{}\"", key));
        if (with_header) shown.push_back(&header_record);
        size_t first = shown.size();
        for (auto& row : rows) shown.push_back(&row);
        // Sorts pointers before the cells become text, so 9 comes before 10, while as text "10"
        // would come first. Descending swaps the operands, which keeps equal rows in their given
        // order. The header record lies before the sorted part.
        std::stable_sort(shown.begin() + static_cast<std::ptrdiff_t>(first), shown.end(),
                         [&](const ordered_json* a, const ordered_json* b) {
                             return sort_descending ? (*b)[key] < (*a)[key]
                                                    : (*a)[key] < (*b)[key];
                         });
    } else {
        // Inserting moves the rows, so it has to come before their addresses are taken. Nothing
        // may be added to rows until rendering is done.
        if (with_header) rows.insert(rows.begin(), header_record);
        for (auto& row : rows) shown.push_back(&row);
    }

    std::vector<size_t> widths(keys.size(), 0);
    for (ordered_json* row : shown) {
        for (size_t c = 0; c < keys.size(); ++c) {
            auto cell = row->is_object() ? row->find(keys[c]) : row->end();
            // Returns in the middle of the work: an inserted header record and the cells converted
            // so far remain in the caller's rows.
            if (cell == row->end()) return fmt::format("Unknown column \"{}\"", keys[c]);
            std::string text = txt::json2str(*cell);
            if (strip) text = std::string(txt::strip(text));
            // The cell is then replaced by the measured text, so the rendering loop can read every
            // shown cell as a string and pad it without going below zero.
            widths[c] = std::max(widths[c], char_count(text));
            *cell = std::move(text);
        }
    }

    // Every cell is followed by " ! " (dashes by "-+-"); the line loses its
    // last two characters and ends with a line break.
    std::string out;
    // With no keys the line is empty, and the length check leaves just the line break.
    auto end_line = [&out](size_t line_start) {
        size_t len = out.size() - line_start;
        out.resize(line_start + (len >= 2 ? len - 2 : 0));
        out += '\n';
    };
    for (size_t r = 0; r < shown.size(); ++r) {
        size_t line_start = out.size();
        for (size_t c = 0; c < keys.size(); ++c) {
            const auto& text = (*shown[r])[keys[c]].get_ref<const std::string&>();
            out += text;
            out.append(widths[c] - char_count(text), ' ');
            out += " ! ";
        }
        end_line(line_start);
        if (r == 0 && with_header) {
            line_start = out.size();
            for (size_t w : widths) {
                out.append(w, '-');
                out += "-+-";
            }
            end_line(line_start);
        }
    }

    // The divider joins the rows only now, when the pointers in shown are no longer used. The
    // rendered text already has its own dashes.
    if (with_header && sort_key.empty()) {
        ordered_json divider = ordered_json::object();
        for (size_t c = 0; c < keys.size(); ++c) divider[keys[c]] = std::string(widths[c], '-');
        rows.insert(rows.begin() + 1, std::move(divider));
    }
    return out;
}

std::pair<int, ordered_json> lookup_lod(const TableRows& records, std::string_view key,
                                        const ordered_json& needle) {
    const std::string k(key);
    for (size_t i = 0; i < records.size(); ++i) {
        const ordered_json& record = records[i];
        if (!record.is_object()) break;
        auto it = record.find(k);
        if (it == record.end()) break;
        // JSON numbers compare across their kinds, so a needle of 2 finds a stored 2.0.
        if (*it == needle) return {static_cast<int>(i), record};
    }
    return {-1, nullptr};
}

ordered_json sort(const ordered_json& map, bool descending, bool by_key) {
    if (!map.is_object()) return map;
    // Points into map, which outlives the list, so sorting moves pointers and not the JSON values.
    struct Item {
        std::string order;  // the lower-cased key when sorting by key
        const std::string* key;
        const ordered_json* value;
    };
    std::vector<Item> items;
    for (auto it = map.begin(); it != map.end(); ++it)
        items.push_back({by_key ? txt::lower(it.key()) : std::string(), &it.key(), &it.value()});
    auto less = [by_key](const Item& a, const Item& b) {
        return by_key ? a.order < b.order : *a.value < *b.value;
    };
    // Swapping the arguments keeps equal items in map order when descending; reversing a sorted
    // list would turn them round.
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return descending ? less(b, a) : less(a, b);
    });
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(ordered_json::array({*item.key, *item.value}));
    return out;
}

ordered_json sum_dict(const ordered_json& map1, const ordered_json& map2) {
    ordered_json sums = ordered_json::object();
    add_map(sums, map1);
    add_map(sums, map2);
    return sums;
}

ordered_json sum_lod(const TableRows& maps) {
    ordered_json sums = ordered_json::object();
    for (const auto& map : maps) add_map(sums, map);
    return sums;
}

bool is_numeric(const ordered_json& value) { return value.is_number() || value.is_boolean(); }

ordered_json guess_type(const ordered_json& value, std::string_view consumer) {
    // Integers are tried before floats: the number 3.7 becomes 3, but the text "3.7" is not all
    // digits and becomes the float 3.7. Digits too many for 64 bits also end up as a float.
    if (consumer.empty()) {
        if (value.is_null()) return value;
        if (auto i = read_int(value)) return *i;
        if (auto f = read_float(value)) return *f;
        return txt::json2str(value);
    }
    if (consumer == "sqlite") {
        if (value.is_null()) return "string";
        if (read_int(value)) return "integer";
        if (read_float(value)) return "real";
        return "text";
    }
    return nullptr;
}

int run(void (*main_fn)(int, char**), int argc, char** argv) {
    std::set_terminate(on_terminate);
    int code = STATE_OK;
    // Exit has to be caught before the catch-all, which would otherwise report a normal ending as
    // a failure. A main_fn that simply returns ends OK.
    try {
        main_fn(argc, argv);
    } catch (const Exit& e) {
        code = e.code;
    } catch (...) {
        // cu ends by throwing Exit, so it needs a try of its own. It has to be called inside the
        // handler, or its report would be empty.
        try {
            cu();
        } catch (const Exit& e) {
            code = e.code;
        }
    }
    std::fflush(stdout);
    return code;
}

}  // namespace lib::base
