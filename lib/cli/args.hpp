// Value types for options: comma-separated lists, values that may be "none",
// Nagios ranges and the disk-space threshold form number-unit-method. Each
// takes the option's text and throws when it cannot convert it; the parser
// then refuses the option by the type's name. A value is judged here, where
// it is read, also when the plugin keeps it as text: a range is read as
// match_range reads it, a threshold kept as text must read as a finite
// number (argparse::to_float refuses "nan", "inf" and overflow), and
// a text that goes into JSON (a login body, a session's key) must be UTF-8,
// so that a bad value ends the run with a usage error naming the option, not
// later with a library's failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"

namespace lib::args {

inline constexpr const char* VERSION = "2024033101";

// The comma-separated items, each stripped; "" gives one empty item.
[[nodiscard]] std::vector<std::string> csv(std::string_view arg);
// None for "none" in any case, else the converted value.
[[nodiscard]] std::optional<long long> int_or_none(std::string_view arg);
[[nodiscard]] std::optional<double> float_or_none(std::string_view arg);
[[nodiscard]] std::optional<std::string> str_or_none(std::string_view arg);
// None for "none" in any case, else the Nagios range as given, once its
// bounds read as numbers (a range whose start lies above its end, or with
// more than one colon, is left to match_range, which reports it).
[[nodiscard]] std::optional<std::string> range_or_none(std::string_view arg);
// The Nagios range as given ("none" included), once its bounds read as
// numbers.
[[nodiscard]] std::string range(std::string_view arg);
// The text as given, once it reads as a finite number (argparse::to_float).
[[nodiscard]] std::string number_text(std::string_view arg);
// The text as given, once it is valid UTF-8.
[[nodiscard]] std::string utf8_text(std::string_view arg);

// A Nagios range [@][start:][end] read: its bounds as numbers and as the
// texts messages show (an integer without leading zeros, a float in its
// shortest form, "-inf", "inf"), and whether "@" inverts it.
struct Range {
    double start = 0;
    double end = 0;
    std::string start_text;
    std::string end_text;
    bool invert = false;
};
// Reads a Nagios range (not "none"): fails with "Not using range definition
// correctly" for more than one colon and "Start <start> must not be greater
// than end <end>"; a bound that is no number (an integer unless it holds a
// dot) throws std::invalid_argument ("invalid literal for int() with base
// 10: 'x'" and the like), and so does one beyond a double's range.
[[nodiscard]] Result<Range> parse_range(std::string_view text);

struct NumberUnitMethod {
    std::string number;  // as given, not converted
    std::string unit;    // "%", "K", "M", "G", "T" or "P"
    std::string method;  // "USED" or "FREE"
    bool operator==(const NumberUnitMethod&) const = default;
};

// Reads 95, 9.5M, 95%USED, 5FREE, 9.5GFREE (any case); text after the
// matched part is ignored; without a leading number the whole text is the
// number, with the default unit and method. A size of 8 EiB or more throws
// argparse::ArgumentTypeError.
[[nodiscard]] NumberUnitMethod number_unit_method(std::string_view arg, std::string_view unit = "%",
                                                  std::string_view method = "USED");

// The shared help text of an option ("--match"); empty for any other.
[[nodiscard]] std::string help(std::string_view flag);

namespace ap = lib::argparse;
inline constexpr ap::Type<std::vector<std::string>> CSV{"csv", csv};
inline constexpr ap::Type<std::optional<long long>> INT_OR_NONE{"int_or_none", int_or_none};
inline constexpr ap::Type<std::optional<double>> FLOAT_OR_NONE{"float_or_none", float_or_none};
inline constexpr ap::Type<std::optional<std::string>> STR_OR_NONE{"str_or_none", str_or_none};
inline constexpr ap::Type<std::optional<std::string>> RANGE_OR_NONE{"range_or_none", range_or_none};
inline constexpr ap::Type<std::string> RANGE{"range", range};
inline constexpr ap::Type<std::optional<std::string>> OPT_RANGE{
    "range", [](std::string_view a) { return std::optional<std::string>(range(a)); }};
inline constexpr ap::Type<std::string> NUMBER_TEXT{"float", number_text};
inline constexpr ap::Type<std::string> UTF8{"utf8", utf8_text};
inline constexpr ap::Type<std::optional<std::string>> OPT_UTF8{
    "utf8", [](std::string_view a) { return std::optional<std::string>(utf8_text(a)); }};
inline constexpr ap::Type<NumberUnitMethod> NUMBER_UNIT_METHOD{
    "number_unit_method", [](std::string_view a) { return number_unit_method(a); }};

}  // namespace lib::args
