// Value types for options: comma-separated lists, values that may be "none",
// Nagios ranges and the disk-space threshold form number-unit-method. Each
// takes the option's text and throws when it cannot convert it; the parser
// then refuses the option by the type's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/argparse.hpp"

namespace lib::args {

inline constexpr const char* VERSION = "2024033101";

// The comma-separated items, each stripped; "" gives one empty item.
[[nodiscard]] std::vector<std::string> csv(std::string_view arg);
// None for "none" in any case, else the converted value.
[[nodiscard]] std::optional<long long> int_or_none(std::string_view arg);
[[nodiscard]] std::optional<double> float_or_none(std::string_view arg);
[[nodiscard]] std::optional<std::string> str_or_none(std::string_view arg);
[[nodiscard]] std::optional<std::string> range_or_none(std::string_view arg);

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
inline constexpr ap::Type<NumberUnitMethod> NUMBER_UNIT_METHOD{
    "number_unit_method", [](std::string_view a) { return number_unit_method(a); }};

}  // namespace lib::args
