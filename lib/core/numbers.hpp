// Numbers as plugins read and write them: the text form of output (integers
// as digits, floats in their shortest form with ".0" for whole values), the
// readers of integers and floating-point numbers, rounding, percentages, and
// the Value that output and judging helpers take.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lib::base {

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

// `part` as a percentage of `whole`: part / whole * 100, and 0 when whole
// is 0 (an empty total shares nothing; no division by zero). Rounding, where
// output wants it, is the caller's: round1(percent(used, total)).
[[nodiscard]] double percent(double part, double whole);

// Reads a whole text as an integer of type T: digits after an optional sign
// ('+', and '-' for signed types), nothing around them, within T's range.
// None otherwise; blanks around the digits are the caller's to strip.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
[[nodiscard]] std::optional<T> to_integer(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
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

}  // namespace lib::base
