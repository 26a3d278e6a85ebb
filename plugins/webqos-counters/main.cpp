// webqos-counters: every limit of Apache's mod_qos with its configured and
// current value, read from the machine-readable page of its viewer ("?auto").
// Informational: it always ends OK.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

#include <fmt/format.h>

namespace {

namespace base = lib::base;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Lists every limit of Apache's mod_qos with its configured and its current value, read from "
    "the machine-readable page of the qos-viewer handler (\"?auto\"). Always returns OK.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr bool DEFAULT_INSECURE = false;
constexpr bool DEFAULT_NO_PROXY = false;
constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/qos-status";

// First line of the report for a page that cannot be parsed; the reason follows it.
constexpr const char* MALFORMED = "Malformed mod_qos status info.";

lib::api::Connection parse_args(int argc, char** argv) {
    lib::api::Connection o{.ALWAYS_OK = DEFAULT_ALWAYS_OK,
                           .INSECURE = DEFAULT_INSECURE,
                           .NO_PROXY = DEFAULT_NO_PROXY,
                           .TIMEOUT = DEFAULT_TIMEOUT,
                           .URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::page::add_options(parser, o, "mod_qos viewer URL, without \"?auto\"");
    parser.parse(argc, argv);
    return o;
}

// Throws and catches its own exception so that cu is called while one is being handled: the report
// then carries "std::invalid_argument: <why>" below the general message. It must not return, since
// its callers go on to use the fields it has refused.
[[noreturn]] void malformed(const std::string& why) {
    try {
        throw std::invalid_argument(why);
    } catch (const std::invalid_argument&) {
        base::cu(MALFORMED);
    }
}

// "<part>: <current value>" split at its last ": ", so that a pattern holding
// one stays whole.
std::pair<std::string_view, std::string_view> value_of(std::string_view line, std::string_view part) {
    // For "3[^/x: y]: 1" the last ": " gives "3[^/x: y]" and "1"; the first one would cut the
    // pattern in two. Both results are views into part, not copies.
    const std::size_t at = part.rfind(": ");
    if (at == std::string_view::npos)
        malformed(fmt::format("no \": \" in \"{}\" of the line \"{}\"", lib::txt::printable(part),
                              lib::txt::printable(line)));
    return {part.substr(0, at), part.substr(at + 2)};
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);

    const std::string page = lib::api::page::text(args, "?auto");

    base::TableRows rows;
    std::string perfdata;
    // An empty page still yields one empty line, which is then refused for having too few fields.
    for (std::string_view line : lib::txt::split_lines(lib::txt::strip(page))) {
        // Has to come before the field count: "b;system.load: 0.52" has only two fields and would
        // be taken for a malformed line.
        if (line.find("system.load: ") != std::string_view::npos) continue;
        // type;host;port;limit: current  or  type;host;port;limit;configured[pattern]: current.
        // A pattern may hold ";" itself, so the fifth field runs to the end.
        const auto fields = lib::txt::split(line, ";", 4);
        if (fields.size() < 4)
            malformed(fmt::format("the line \"{}\" has fewer than 4 fields separated by \";\"",
                                  lib::txt::printable(line)));
        // The pattern "Global" remains for lines of four fields, which have neither a pattern nor
        // a configured value.
        std::string_view key, current, pattern = "Global";
        std::optional<std::string_view> configured;
        if (fields.size() == 4) {
            std::tie(key, current) = value_of(line, fields[3]);
        } else {
            key = fields[3];
            std::string_view part;
            std::tie(part, current) = value_of(line, fields[4]);
            // "5[/limited]" is split into the configured "5" and the pattern "[/limited]",
            // brackets included. Without a bracket, as in "100", the pattern is empty and substr
            // up to npos takes the whole part as configured value.
            const std::size_t bracket = part.find('[');
            pattern = bracket == std::string_view::npos ? std::string_view() : part.substr(bracket);
            configured = part.substr(0, bracket);
        }
        // The configured limit becomes the maximum of the perfdata item and stays out when the
        // line has none. No thresholds are passed, as the values are not judged.
        perfdata += base::get_perfdata(fmt::format("{}_{}", key, pattern), current,
                                       key.find("KBytes") != std::string_view::npos ? "KB" : "", {}, {}, 0,
                                       configured);
        rows.push_back({{"type", fields[0] == "v" ? "virt" : "base"},
                        {"host", fields[1]},
                        {"port", fields[2]},
                        {"key", key},
                        {"pattern", pattern},
                        {"configured", configured ? std::string(*configured) : std::string(lib::txt::NONE)},
                        {"current", current}});
    }

    // Reached when the page held nothing but system load lines; that is UNKNOWN, not an OK with an
    // empty table.
    if (rows.empty()) base::cu("The mod_qos status page lists no limits.");
    const std::string table = base::get_table(rows, {"type", "host", "port", "key", "pattern", "configured", "current"},
                                              {"Type", "Host", "Port", "Key", "ReqPttrn", "Configured", "Current"});
    base::oao("Everything is ok.\n\n" + table, base::STATE_OK, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
