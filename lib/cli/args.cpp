#include "lib/cli/args.hpp"

#include <cctype>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::args {

namespace {
bool is_none(std::string_view arg) { return txt::lower(arg) == "none"; }
}  // namespace

std::vector<std::string> csv(std::string_view arg) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = arg.find(',', start);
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
    return base::to_float(arg);
}

std::optional<std::string> str_or_none(std::string_view arg) {
    if (is_none(arg)) return std::nullopt;
    return std::string(arg);
}

std::optional<std::string> range_or_none(std::string_view arg) { return str_or_none(arg); }

NumberUnitMethod number_unit_method(std::string_view arg, std::string_view unit,
                                    std::string_view method) {
    size_t pos = 0;
    auto digits = [&] {
        while (pos < arg.size() && arg[pos] >= '0' && arg[pos] <= '9') ++pos;
    };
    digits();
    if (pos < arg.size() && arg[pos] == '.') ++pos;
    digits();
    std::string_view number = arg.substr(0, pos);
    if (number.empty()) return {std::string(arg), txt::upper(unit), txt::upper(method)};

    NumberUnitMethod out{std::string(number), txt::upper(unit), txt::upper(method)};
    if (pos < arg.size()) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[pos])));
        if (std::string_view("%KMGTP").find(u) != std::string_view::npos) {
            out.unit = std::string(1, u);
            ++pos;
        }
    }
    std::string_view tail = arg.substr(pos, 4);
    if (txt::iequals(tail, "USED") || txt::iequals(tail, "FREE")) out.method = txt::upper(tail);
    // A size beyond the 64-bit range would stop at a limit (or turn into 0)
    // and make the threshold always or never reached.
    if (size_t power = std::string_view("KMGTP").find(out.unit); power != std::string_view::npos) {
        double bytes = base::to_float(out.number == "." ? "0" : out.number);
        for (size_t i = 0; i <= power; ++i) bytes *= 1024;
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
