// The command-line parser every plugin uses. Options are bound to the fields
// of the plugin's options struct; values are converted by named types (the
// types of lib::args, or str/int/float), so a bad value is refused with the
// type's name.
//
// Conventions: -h/--help prints the help to stdout, -V/--version one line
// ("<program>: v<version> by <author>"); both, and every bad command line
// (usage and an error line on stderr), end the run with exit code 3. Long
// options may be shortened to any unambiguous prefix; values are given as
// "--opt=value", "--opt value", "-wVALUE" or "-w VALUE". An option that takes
// a value always takes the next argument, even when it begins with "-", so
// negative numbers and ranges such as "-w -10:" or "-c @-5:5" work as written.
// "%(default)s" in a help text stands for the option's default: the value
// its field holds when the option is added (see detail::default_text).
// An option named --timeout refuses a number of 0 or less, which the network
// layers would take for no limit at all, and one above
// lib::deadline::MAX_SECONDS, for which no monitoring core waits; its value,
// given or default, sets the run's deadline (lib::deadline: the whole run
// ends after TIMEOUT_FACTOR times it, at least after MIN_SECONDS), which its
// help text says, with the deadline's numbers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lib::argparse {

// A named conversion from the option's text to its value; the function throws
// (any std::exception) when the text is not a value of the type.
// Thrown by a type's conversion to refuse a value in its own words: the
// parser then reports "argument <option>: <what>" instead of the usual
// "invalid <type> value: '<text>'".
struct ArgumentTypeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

template <class T>
struct Type {
    using value_type = T;
    const char* name;
    T (*convert)(std::string_view);
};

std::string to_str(std::string_view text);
long long to_int(std::string_view text);
// A floating-point number as a user gives it: "nan", "inf" and numbers
// beyond a double's range ("1e999") are refused (ArgumentTypeError). Every
// type that takes such a number reads it here.
double to_float(std::string_view text);

inline constexpr Type<std::string> STR{"str", to_str};
inline constexpr Type<long long> INT{"int", to_int};
inline constexpr Type<double> FLOAT{"float", to_float};
// The same for options whose default is none.
inline constexpr Type<std::optional<std::string>> OPT_STR{
    "str", [](std::string_view t) { return std::optional<std::string>(t); }};
inline constexpr Type<std::optional<long long>> OPT_INT{
    "int", [](std::string_view t) { return std::optional<long long>(to_int(t)); }};
inline constexpr Type<std::optional<double>> OPT_FLOAT{
    "float", [](std::string_view t) { return std::optional<double>(to_float(t)); }};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class>
inline constexpr bool always_false = false;

// The type of an option whose field has type T, when none is named.
template <class T>
constexpr auto default_type() {
    if constexpr (std::is_same_v<T, std::string>)
        return STR;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return OPT_STR;
    else if constexpr (std::is_floating_point_v<T>)
        return FLOAT;
    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return INT;
    else if constexpr (std::is_same_v<T, std::optional<double>>)
        return OPT_FLOAT;
    else if constexpr (is_optional<T>::value && std::is_integral_v<typename T::value_type>)
        return OPT_INT;
    else
        static_assert(always_false<T>, "name the option's type");
}

template <class T>
using default_value_t = typename decltype(default_type<T>())::value_type;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

std::string number_text(double value);
// `help` with every "%(default)s" in it replaced by `shown`.
std::string fill_default(std::string help, std::string_view shown);

// A field's value as a help text shows its default: a text as it is,
// numbers as digits (floating-point ones in their shortest form), a flag as
// "off" or "on", a list's items joined by ", ", and none, an empty text and
// an empty list as "none". Types not listed have no such text.
template <class T>
std::optional<std::string> default_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "on" : "off";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return number_text(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.empty() ? "none" : value;
    } else if constexpr (is_optional<T>::value) {
        if (!value) return "none";
        return default_text(*value);
    } else if constexpr (is_vector<T>::value) {
        if (value.empty()) return "none";
        std::string joined;
        for (const auto& item : value) {
            auto text = default_text(item);
            if (!text) return std::nullopt;
            joined += (joined.empty() ? "" : ", ") + *text;
        }
        return joined;
    } else {
        return std::nullopt;
    }
}

// The help of an option whose field holds `field` before parsing, its
// "%(default)s" filled in with that default.
template <class T>
std::string help_with_default(std::string help, const T& field) {
    if (help.find("%(default)s") == std::string::npos) return help;
    const auto shown = default_text(field);
    return shown ? fill_default(std::move(help), *shown) : help;
}
}  // namespace detail

// How a repeatable option treats the list it collects into.
enum class Repeat {
    Extend,   // given values are added to the default list
    Replace,  // the first given value replaces the default list
};

struct OptionDef;

// Returned by the add functions to refine an option.
class Option {
public:
    explicit Option(OptionDef& def) : def_(&def) {}
    // The values the option accepts (compared with the text as given).
    Option& choices(std::vector<std::string> values);
    // The word for the value in usage and help (the upper-cased long name otherwise).
    Option& metavar(std::string name);
    // The option must be given.
    Option& required();

private:
    OptionDef* def_;
};

class Parser {
public:
    Parser(std::string description, std::string version);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // A flag: sets *dest to `value` when given.
    Option flag(std::vector<std::string> names, bool* dest, std::string help, bool value = true);

    // An option that takes one value; given twice, the last one counts.
    template <class T, class V = detail::default_value_t<T>>
    Option option(std::vector<std::string> names, T* dest, std::string help,
                  Type<V> type = detail::default_type<T>()) {
        Option opt = add(std::move(names), detail::help_with_default(std::move(help), *dest), type.name, false, nullptr,
                         [dest, type](std::string_view text) { *dest = type.convert(text); });
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            numeric_value([dest] { return std::optional<double>(static_cast<double>(*dest)); });
        } else if constexpr (detail::is_optional<T>::value) {
            if constexpr (std::is_arithmetic_v<typename T::value_type>)
                numeric_value([dest] {
                    return *dest ? std::optional<double>(static_cast<double>(**dest)) : std::nullopt;
                });
        }
        return opt;
    }

    // A repeatable option that collects its values into *dest.
    template <class T, class V = detail::default_value_t<T>>
    Option append(std::vector<std::string> names, std::vector<T>* dest, std::string help,
                  Repeat repeat = Repeat::Extend, Type<V> type = detail::default_type<T>()) {
        std::function<void()> clear;
        if (repeat == Repeat::Replace) clear = [dest] { dest->clear(); };
        return add(std::move(names), detail::help_with_default(std::move(help), *dest), type.name, true, std::move(clear),
                   [dest, type](std::string_view text) { dest->push_back(type.convert(text)); });
    }

    // The program's --timeout bounds one step of the run only (a connect, a
    // side request), not the run: the run keeps the fixed bound
    // (lib::deadline), and the help of --timeout says so.
    void keep_fixed_run_bound() { fixed_run_bound_ = true; }

    // Text put right before the author line in the version line (a plugin
    // whose version line reads "... by v<author>" sets "v").
    void author_prefix(std::string prefix) { author_prefix_ = std::move(prefix); }

    // Parses the command line; ends the run (exit 3) for help, version and errors.
    void parse(int argc, char** argv);

    // The help text and the usage line of the program `prog`.
    [[nodiscard]] std::string format_help(std::string_view prog) const;
    [[nodiscard]] std::string format_usage(std::string_view prog) const;

private:
    // The value of the option added last as a number, read after parsing
    // (--timeout gives the run its deadline, lib::deadline).
    void numeric_value(std::function<std::optional<double>()> read);
    Option add(std::vector<std::string> names, std::string help, const char* type_name,
               bool repeatable, std::function<void()> clear,
               std::function<void(std::string_view)> store);

    std::string description_;
    std::string version_;
    std::string author_prefix_;
    bool fixed_run_bound_ = false;
    std::vector<std::unique_ptr<OptionDef>> defs_;
};

}  // namespace lib::argparse
