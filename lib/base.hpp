// The run of a plugin: how it ends (oao, coe, cu), the program entry with its
// catch-all, performance data, state words and markers, and the judgement of
// values against thresholds and Nagios ranges.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
[[nodiscard]] Result<bool> match_range(const Value& value, const Value& spec);

// The program entry: calls main_fn inside the catch-all and returns the exit
// code. An escaping exception ends UNKNOWN with its report, never a crash.
int run(void (*main_fn)(int, char**), int argc, char** argv);

}  // namespace lib::base
