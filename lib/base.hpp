// The run of a plugin: how it ends (oao, coe, cu), the program entry with its
// catch-all, performance data, state words and markers, the judgement of
// values against thresholds and Nagios ranges, and the text table with the
// small record and list helpers that go with it.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/globals.hpp"
#include "lib/result.hpp"

namespace lib::base {

inline constexpr const char* VERSION = "2024060301";

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif
#ifdef __linux__
inline constexpr bool LINUX = true;
#else
inline constexpr bool LINUX = false;
#endif
inline constexpr bool X86_64 = SIZE_MAX > 4294967296ULL;

using globals::STATE_CRIT;
using globals::STATE_OK;
using globals::STATE_UNKNOWN;
using globals::STATE_WARN;

// Thrown to end the run with an exit code. Only run() catches it, so the
// destructors of everything on the way (SQLite handles, temporary files) run.
struct Exit {
    int code;
};

// Ends the run with `code` through the one exit path.
[[noreturn]] void exit(int code);

// Writes a number as output needs it: integers as digits, floating-point
// values in the shortest form that reads back the same, with ".0" for whole
// values ("5.0", "12.5", "1e+16").
[[nodiscard]] std::string num2str(double value);
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
[[nodiscard]] std::string num2str(T value) {
    if constexpr (std::is_signed_v<T>)
        return std::to_string(static_cast<long long>(value));
    else
        return std::to_string(static_cast<unsigned long long>(value));
}

// Rounds to one decimal as the decimal text of the exact binary value rounds,
// ties to even (0.25 gives 0.2; 0.35 gives 0.3 since it is stored a little
// below); -0.0 becomes 0.0. Shares in percent are rounded with it.
[[nodiscard]] double round1(double value);
// Rounds to the nearest integer, ties to even.
[[nodiscard]] long long round_int(double value);

// Reads a text as a floating-point number the way users write them (blanks
// around it, a sign, "inf", "nan"); throws std::invalid_argument otherwise.
[[nodiscard]] double to_float(std::string_view text);

// A value handed to the output and judging helpers: a number, a text as the
// user gave it, or nothing (the place stays empty, the threshold is skipped).
class Value {
public:
    enum class Kind { None, Int, Float, Text };

    Value() = default;
    Value(std::nullopt_t) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Value(T v) : kind_(Kind::Int), text_(num2str(v)), number_(static_cast<double>(v)) {}
    Value(double v) : kind_(Kind::Float), text_(num2str(v)), number_(v) {}
    Value(float v) : Value(static_cast<double>(v)) {}
    Value(std::string_view v) : kind_(Kind::Text), text_(v) {}
    Value(const char* v) : kind_(Kind::Text), text_(v) {}
    Value(const std::string& v) : kind_(Kind::Text), text_(v) {}
    Value(std::string&& v) : kind_(Kind::Text), text_(std::move(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool present() const { return kind_ != Kind::None; }
    [[nodiscard]] bool is_text() const { return kind_ == Kind::Text; }
    // The text form: digits, the shortest float form, or the text itself.
    [[nodiscard]] const std::string& text() const { return text_; }
    // The value as a floating-point number; a text that is none raises.
    [[nodiscard]] double to_double() const { return is_text() ? to_float(text_) : number_; }

private:
    Kind kind_ = Kind::None;
    std::string text_;
    double number_ = 0;
};

// Prints the status line and ends the run: the message stripped, every "|"
// turned into "!", " (always ok)" appended with always_ok, then "|" and the
// stripped perfdata when there are any. Exits with the state, or 0.
[[noreturn]] void oao(std::string_view message, int state = STATE_OK,
                      std::string_view perfdata = {}, bool always_ok = false);

// Prints `message` stripped (if given) and, while a failure is being handled,
// an empty line and the failure's report; always exits 3.
[[noreturn]] void cu();
[[noreturn]] void cu(std::string_view message);

namespace detail {
[[noreturn]] void coe_fail(const std::string& error, int state);
}

// Returns the value of a successful result; otherwise prints its error text
// and ends the run with `state`.
template <class T>
T coe(Result<T> result, int state = STATE_UNKNOWN) {
    if (!result.ok) detail::coe_fail(result.error, state);
    return std::move(result.value);
}

// One performance-data item: 'label'=value[unit];warn;crit;min;max and a blank.
[[nodiscard]] std::string get_perfdata(std::string_view label, const Value& value,
                                       std::string_view unit = {}, const Value& warn = {},
                                       const Value& crit = {}, const Value& min = {},
                                       const Value& max = {});

// CRIT over WARN over UNKNOWN over OK.
[[nodiscard]] int get_worst(int state1, int state2);

// "[WARNING]" and friends, with prefix and suffix; OK is empty unless
// empty_ok is false; a number that is no state comes back as its digits.
[[nodiscard]] std::string state2str(int state, bool empty_ok = true, std::string_view prefix = {},
                                    std::string_view suffix = {});

// "ok", "warn...", "crit...", "unkn..." (any case) to a state; anything else
// is UNKNOWN, or nothing when ignore_error is false.
[[nodiscard]] std::optional<int> str2state(std::string_view word, bool ignore_error = true);

// Judges a value: with ge, gt, le, lt, eq, ne against the numbers warn and
// crit (crit first), with "range" against two Nagios ranges. An unknown
// operator gives UNKNOWN; a malformed range ends the run through coe.
[[nodiscard]] int get_state(const Value& value, const Value& warn, const Value& crit,
                            std::string_view op = "ge");

// Whether the value lies inside the Nagios range [@][start:][end] (inverted
// with "@"); (false, error) for a malformed range; a bound that is not a
// number raises. No range ("none" in any case) matches every value.
[[nodiscard]] Result<bool> match_range(const Value& value, const Value& range);

// Records and tables. Records are nlohmann::ordered_json objects (key order
// kept); this header only declares them, so a plugin that builds a table
// includes <nlohmann/json.hpp> itself. A table is a std::vector of records,
// built with push_back({{"name", name}, {"size", bytes2human(n)}}); a JSON
// array from an answer converts to one (answer.get<TableRows>()).
using TableRows = std::vector<nlohmann::ordered_json>;

// Renders rows as a text table: every cell left-aligned to its column's width
// (in characters), followed by " ! ", the last two characters of each line
// cut; with a header, a divider of dashes joined by "-+-" under it. Without
// rows the text is empty. A row without one of the keys gives the text
// Unknown column "<key>" instead.
// The caller's rows change: the shown cells become their text forms (stripped
// when strip is true), and without a sort key a header record and a divider
// record are inserted at positions 0 and 1 (the first data row is then
// rows[2]). With a sort key (empty: none) the rows are shown ordered by their
// raw values under it (stable), and the caller's list keeps its length and
// order; a row without the sort key throws std::invalid_argument.
// An empty header means none; header texts pair with the keys by position.
[[nodiscard]] std::string get_table(TableRows& rows, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& header = {},
                                    bool strip = true, std::string_view sort_key = {},
                                    bool sort_descending = false);

// (position, copy of the record) of the first record whose value under key
// equals needle; (-1, null) when none does. The search ends at the first item
// that is not a record or lacks the key.
[[nodiscard]] std::pair<int, nlohmann::ordered_json> lookup_lod(const TableRows& records,
                                                                std::string_view key,
                                                                const nlohmann::ordered_json& needle);

// The (key, value) pairs of a map as a JSON array of two-item arrays, ordered
// by value or, with by_key, by the lower-cased key; stable in both
// directions. Anything that is not a map comes back unchanged.
[[nodiscard]] nlohmann::ordered_json sort(const nlohmann::ordered_json& map, bool descending = true,
                                          bool by_key = false);

// Per key, the sum of the numeric values (is_numeric) of the maps, keys in the
// order of their first numeric value; other values and items that are not
// maps are left out.
[[nodiscard]] nlohmann::ordered_json sum_dict(const nlohmann::ordered_json& map1,
                                              const nlohmann::ordered_json& map2);
[[nodiscard]] nlohmann::ordered_json sum_lod(const TableRows& maps);

// True for numbers and booleans; false for everything else, numeric text too.
[[nodiscard]] bool is_numeric(const nlohmann::ordered_json& value);

// Without consumer: null stays null, else the value as an integer when it
// reads as one (digits; a float is cut to its integer part), else as a float,
// else its text form. With consumer "sqlite": the column type "string" (null),
// "integer", "real" or "text". Any other consumer: null.
[[nodiscard]] nlohmann::ordered_json guess_type(const nlohmann::ordered_json& value,
                                                std::string_view consumer = {});

// The program entry: calls main_fn inside the catch-all and returns the exit
// code. An escaping exception ends UNKNOWN with its report, never a crash.
int run(void (*main_fn)(int, char**), int argc, char** argv);

}  // namespace lib::base
