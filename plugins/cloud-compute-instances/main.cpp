// cloud-compute-instances: every OpenStack Nova server of the project in an
// rc file, judged by its status, with counts per status.
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"
#include "lib/families/openstack.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Lists all OpenStack Nova (Compute) servers of a project and alerts on their status. Logs in to "
    "the Identity service (v3) with the credentials of an OpenStack rc file and reads the public "
    "Compute endpoint from the service catalog. A status Nova may add in later releases is "
    "critical and counted as UNKNOWN.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_RC_FILE = "/var/spool/icinga2/.openstack.cnf";
// This is fixed rather than an option: the endpoint lookup in list_servers takes no other
// interface from the rc file.
constexpr const char* INTERFACE = "public";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::string RC_FILE = DEFAULT_RC_FILE;
};

// The parser writes through the pointers into o, so a field keeps its default from Options when
// its option is not given.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--rc-file"}, &o.RC_FILE,
                  fmt::format("The OpenStack rc file with the credentials. Default: {}", DEFAULT_RC_FILE));
    parser.parse(argc, argv);
    return o;
}

using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_WARN;

// The name and state are fixed, while count is a running tally. main_ therefore counts in its own
// copy of the constant table.
struct Status {
    const char* name;
    int state;
    long long count = 0;
};

// Nova's statuses in the order of the performance data.
constexpr std::array<Status, 20> STATUSES{{
    {"ACTIVE", STATE_OK},        {"BUILD", STATE_WARN},         {"DELETED", STATE_CRIT},
    {"ERROR", STATE_CRIT},       {"HARD_REBOOT", STATE_WARN},   {"MIGRATING", STATE_OK},
    {"PASSWORD", STATE_CRIT},    {"PAUSED", STATE_WARN},        {"REBOOT", STATE_OK},
    {"REBUILD", STATE_WARN},     {"RESCUE", STATE_CRIT},        {"RESIZE", STATE_WARN},
    {"REVERT_RESIZE", STATE_WARN}, {"SHELVED", STATE_OK},       {"SHELVED_OFFLOADED", STATE_OK},
    {"SHUTOFF", STATE_OK},       {"SOFT_DELETED", STATE_WARN},  {"SUSPENDED", STATE_OK},
    {"UNKNOWN", STATE_CRIT},     {"VERIFY_RESIZE", STATE_WARN},
}};

// The counter of a status; one Nova does not list here counts as UNKNOWN.
Status& counter(std::array<Status, 20>& statuses, std::string_view status) {
    // The match is exact and case-sensitive. The result is a reference into the caller's array, so
    // raising its count changes that array and not a copy.
    for (auto& s : statuses)
        if (status == s.name) return s;
    // The fallback is looked up by name, so the UNKNOWN row may stand anywhere in the table. The
    // last return is reached only if that row is gone.
    for (auto& s : statuses)
        if (std::string_view(s.name) == "UNKNOWN") return s;
    return statuses.back();
}

// The two times are kept as texts for display and comparison. Only the update time is also kept as
// epoch seconds, since only its age is computed.
struct Server {
    std::string name;
    std::string id;
    std::string status;
    std::string created;  // "2024-03-01 08:00:00", UTC
    std::string updated;
    long long updated_epoch = 0;
};

// Epoch seconds of a UTC time "YYYY-MM-DDTHH:MM:SSZ", its shown form
// "YYYY-MM-DD HH:MM:SS" in `shown`.
std::optional<long long> utc_epoch(std::string_view text, std::string& shown) {
    // The length is tested first, so the fixed positions after it can be read without running past
    // the end. Fractions of a second or an offset such as "+00:00" change the length or the last
    // character and are refused.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // A field must be a number over its full width. In "2a" the conversion stops at the "a",
    // before the expected end, so the field is empty and the whole time is refused.
    const auto field = [&](size_t pos, size_t len) -> std::optional<int> {
        int v = 0;
        const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, v);
        if (ec != std::errc() || end != text.data() + pos + len) return std::nullopt;
        return v;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // The shown text is written only once all fields have been read, so a refused time leaves the
    // caller's string as it was. The first 10 characters are the date, and the 8 after the "T" are
    // the time.
    shown = std::string(text.substr(0, 10)) + " " + std::string(text.substr(11, 8));
    // timegm takes the fields as UTC. mktime would apply the time zone of the host and shift every
    // age by its offset.
    return static_cast<long long>(timegm(&tm));
}

constexpr const char* ATTRIBUTE_ERROR = "Error occured while fetching server attributes.";

std::string text_attribute(const nlohmann::ordered_json& server, const char* key) {
    const auto it = server.find(key);
    // A missing key and a value of another type, null included, end the run alike. cu does not
    // return, so the iterator is valid in the next line.
    if (it == server.end() || !it->is_string()) lib::base::cu(ATTRIBUTE_ERROR);
    return it->get<std::string>();
}

// One bad server ends the whole check instead of being left out, because a shortened list could
// hide a server in error.
Server read_server(const nlohmann::ordered_json& raw) {
    if (!raw.is_object()) lib::base::cu(ATTRIBUTE_ERROR);
    Server s;
    s.name = text_attribute(raw, "name");
    s.id = text_attribute(raw, "id");
    s.status = text_attribute(raw, "status");
    // The creation time has to parse as strictly as the update time, so a malformed one ends the
    // run too.
    if (!utc_epoch(text_attribute(raw, "created"), s.created)) lib::base::cu(ATTRIBUTE_ERROR);
    const auto updated = utc_epoch(text_attribute(raw, "updated"), s.updated);
    if (!updated) lib::base::cu(ATTRIBUTE_ERROR);
    s.updated_epoch = *updated;
    // The networks are the keys of "addresses".
    const auto addresses = raw.find("addresses");
    // Only the shape is required here: an empty object passes, and nothing from it is kept in the
    // Server.
    if (addresses == raw.end() || !addresses->is_object()) lib::base::cu(ATTRIBUTE_ERROR);
    return s;
}

// The failure of a step, with the client's reason after a blank line.
[[noreturn]] void failed(const char* what, const std::string& reason) {
    lib::base::cu(fmt::format("{}\n\n{}", what, reason));
}

// The servers as they come, page by page: only what the check shows is kept.
std::vector<Server> list_servers(const Options& args) {
    // coe unwraps a result or ends the run with its error, so an unreadable rc file is reported
    // before any connection is tried.
    const auto rc = lib::base::coe(lib::disk::read_env(args.RC_FILE));
    constexpr const char* CONNECT = "An error occurred while connecting to Nova";
    // The steps build on each other: the credentials open the session, and the session's catalog
    // yields the compute endpoint. Each result is tested before its value is used, and the first
    // failure ends the run.
    const auto credentials = lib::openstack::credentials(rc, args.RC_FILE);
    if (!credentials.ok) failed(CONNECT, credentials.error);
    const auto session = lib::openstack::authenticate(credentials.value);
    if (!session.ok) failed(CONNECT, session.error);
    const auto compute = lib::openstack::endpoint(session.value.catalog, "compute", INTERFACE);
    if (!compute.ok) failed(CONNECT, compute.error);
    std::vector<Server> servers;
    // This is called with the server array of each page and appends to the vector outside. A
    // malformed server therefore ends the run in the middle of the listing, before further pages
    // are fetched.
    const auto keep = [&](const nlohmann::ordered_json& page) {
        for (const auto& raw : page) servers.push_back(read_server(raw));
    };
    const auto listed = lib::openstack::list_servers(session.value, compute.value, keep);
    // Failures from here on get their own heading, so the output tells a login problem from one in
    // the listing.
    if (!listed.ok) failed("An error occurred while getting the server list from Nova", listed.error);
    return servers;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto servers = list_servers(args);
    // The clock is read once, after the listing, so every age in the table and in the message
    // refers to the same moment.
    const long long now = lib::time::now();

    auto statuses = STATUSES;
    int state = STATE_OK;
    lib::base::TableRows rows;
    std::optional<Server> latest;
    for (const auto& s : servers) {
        Status& status = counter(statuses, s.status);
        // The names differ when counter fell back to the UNKNOWN row. A server with "HIBERNATED"
        // gets that row, is not known and becomes critical, while the table still shows the status
        // Nova sent.
        const bool known = s.status == status.name;
        const int server_state = known ? status.state : STATE_CRIT;
        ++status.count;
        state = lib::base::get_worst(state, server_state);
        // The keys must match the column list given to get_table below. The state is appended to
        // the status text itself, so it is part of what the table sorts by.
        rows.push_back({{"name", s.name},
                        {"id", s.id},
                        {"updated", fmt::format("{} ({} ago)", s.updated,
                                                lib::human::seconds2human(static_cast<double>(now - s.updated_epoch)))},
                        {"status", s.status + lib::base::state2str(server_state, true, " ")}});
        // Comparing the texts is enough, as "YYYY-MM-DD HH:MM:SS" has a fixed width and sorts in
        // time order. With equal times the first server listed stays.
        if (!latest || s.updated > latest->updated) latest = s;
    }

    const long long total = static_cast<long long>(servers.size());
    std::string perfdata = lib::base::get_perfdata("total", total, {}, {}, {}, 0);
    // Every status is written, even with a count of 0, so the set of metrics stays the same from
    // run to run. The total is the maximum: one active server of five gives 'ACTIVE'=1;;;0;5.
    for (const auto& s : statuses) perfdata += lib::base::get_perfdata(s.name, s.count, {}, {}, {}, 0, total);

    // The names asked for must stand in STATUSES: a misspelt one would silently give the count of
    // UNKNOWN.
    const auto count = [&](std::string_view name) { return counter(statuses, name).count; };
    std::string msg = fmt::format("{} server{} checked. {} active, {} migrating, {} demand verify resize, {} in error. ",
                                  total, lib::txt::pluralize("", total), count("ACTIVE"), count("MIGRATING"),
                                  count("VERIFY_RESIZE"), count("ERROR"));
    if (latest)
        msg += fmt::format("Last status change {} UTC ({} ago).", latest->updated,
                           lib::human::seconds2human(static_cast<double>(now - latest->updated_epoch)));
    else
        msg += "No status change, as there is no server.";
    // Without servers the table is left out entirely rather than printed as a bare heading.
    if (!rows.empty())
        msg += "\n\n" + lib::base::get_table(rows, {"name", "id", "updated", "status"},
                                             {"Name", "ID", "Updated (UTC)", "Status"}, true, "status", true);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
