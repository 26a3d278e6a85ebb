// pbx-health: the PBX's appliance, version, owner and licences, the state of
// its RAID and SIP service, its phones and its uptime, from the section
// "starface" of its monitoring module's answer.
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/core/version.hpp"
#include "lib/families/pbx.hpp"

#include <fmt/format.h>

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2024041001";
constexpr const char* DESCRIPTION =
    "Checks the health of a PBX through its monitoring module: appliance type and version, "
    "owner, licences, RAID and SIP status, phones and uptime. Warns when the RAID is not "
    "healthy or the SIP status is not OK.";
constexpr const char* SECTION = "starface";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_CRIT = "90";
constexpr const char* DEFAULT_WARN = "80";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string CRIT = DEFAULT_CRIT;
    std::string WARN = DEFAULT_WARN;
    lib::pbx::Options pbx;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--critical"}, &o.CRIT,
                  fmt::format("Accepted, but takes part in no judgement. Default: {}", DEFAULT_CRIT));
    parser.option({"--warning"}, &o.WARN,
                  fmt::format("Accepted, but takes part in no judgement. Default: {}", DEFAULT_WARN));
    lib::pbx::add_options(parser, o.pbx);
    parser.parse(argc, argv);
    return o;
}

std::string unquoted(std::string value) {
    std::erase(value, '"');
    return value;
}

// Where a line's piece goes: the header line or the body line of the message.
enum class Goes { Header, Body };
// Which performance-data item a line gives, under its key.
enum class Perf { None, Value, Version };

// One recognised line: the piece it appends (made from its value and the
// marker of its state), its performance data and what state it gives.
struct Row {
    std::string_view key;
    Goes goes;
    bool unless_zero;  // a value of "0" gives neither piece nor performance data
    std::string (*piece)(const std::string& value, const std::string& marker);
    Perf perf = Perf::None;
    int (*judge)(const std::string& value) = nullptr;
};

constexpr Row ROWS[] = {
    {"appliance_type", Goes::Header, false, [](auto& v, auto&) { return unquoted(v) + ", "; }},
    {"appliance_max_users", Goes::Body, true, [](auto& v, auto&) { return v + " max users, "; }, Perf::Value},
    {"appliance_max_connections", Goes::Body, true, [](auto& v, auto&) { return v + " max conns, "; },
     Perf::Value},
    {"starface_version", Goes::Header, false, [](auto& v, auto&) { return "v" + v + ", "; }, Perf::Version},
    {"owner", Goes::Body, false, [](auto& v, auto&) { return "Owner: " + unquoted(v) + ", "; }},
    {"license_max_users", Goes::Body, false,
     [](auto& v, auto&) { return fmt::format("{} licensed {}, ", v, lib::txt::pluralize("user", v)); }},
    {"raid_diagnosis", Goes::Header, false,
     [](auto& v, auto& marker) { return fmt::format("RAID Status: {}{}, ", v, marker); }, Perf::None,
     [](auto& v) { return v == "HEALTHY" ? STATE_OK : STATE_WARN; }},
    {"blacklisted_hosts", Goes::Header, false,
     [](auto& v, auto&) { return fmt::format("{} blacklisted {}, ", v, lib::txt::pluralize("host", v)); },
     Perf::Value},
    {"whitelisted_hosts", Goes::Body, false,
     [](auto& v, auto&) { return fmt::format("{} whitelisted {}, ", v, lib::txt::pluralize("host", v)); },
     Perf::Value},
    {"sip_status_localhost", Goes::Header, false,
     [](auto& v, auto& marker) { return fmt::format("SIP Status: {}{}, ", v, marker); }, Perf::None,
     [](auto& v) { return v == "OK" ? STATE_OK : STATE_WARN; }},
    {"known_phones", Goes::Body, false,
     [](auto& v, auto&) { return fmt::format("{} {} known, ", v, lib::txt::pluralize("phone", v)); },
     Perf::Value},
    {"online_phones", Goes::Header, false,
     [](auto& v, auto&) { return fmt::format("{} {} online, ", v, lib::txt::pluralize("phone", v)); },
     Perf::Value},
    {"ip_changed_phones", Goes::Body, false,
     [](auto& v, auto&) { return fmt::format("{} {} changed IP, ", v, lib::txt::pluralize("phone", v)); },
     Perf::Value},
    {"asterisk_uptime", Goes::Body, false,
     [](auto& v, auto&) { return fmt::format("Up {}, ", lib::txt::strip(v)); }},
};

// "a, b or c line": the keys whose lines make the header.
std::string header_keys() {
    std::vector<std::string_view> keys;
    for (const Row& row : ROWS)
        if (row.goes == Goes::Header) keys.push_back(row.key);
    return fmt::format("{} or {} line", fmt::join(keys.begin(), keys.end() - 1, ", "), keys.back());
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    std::string header, body, perfdata;
    int state = STATE_OK;
    for (const std::string& line : lib::pbx::read_section(args.pbx, SECTION)) {
        for (const Row& row : ROWS) {
            if (!line.starts_with(row.key)) continue;
            const std::string value = lib::pbx::value_of(line, row.key);
            if (row.unless_zero && value == "0") break;
            const int line_state = row.judge ? row.judge(value) : STATE_OK;
            state = lib::base::get_worst(state, line_state);
            (row.goes == Goes::Header ? header : body) +=
                row.piece(value, lib::base::state2str(line_state, true, " "));
            if (row.perf == Perf::Value)
                perfdata += lib::base::get_perfdata(row.key, value, {}, {}, {}, 0);
            else if (row.perf == Perf::Version)
                perfdata += lib::base::get_perfdata(row.key, lib::version::version2float(value), {}, {}, {}, 0);
            break;
        }
    }
    // The header is the status line: without one of its lines there is none.
    if (header.empty()) lib::pbx::lacks(SECTION, header_keys());
    const std::string msg =
        fmt::format("{}\n{}", lib::pbx::without_separator(header), lib::pbx::without_separator(body));
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
