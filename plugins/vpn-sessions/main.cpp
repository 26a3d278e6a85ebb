// vpn-sessions: the clients connected to an OpenVPN server, read from its
// status file (any of its three formats), counted against thresholds.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"

namespace {

using lib::base::STATE_UNKNOWN;

constexpr const char* VERSION = "2026121501";
constexpr const char* DESCRIPTION =
    "Counts the clients connected to an OpenVPN server, read from its status file (status-version 1, 2 "
    "or 3).";

constexpr const char* DEFAULT_FILENAME = "/var/log/openvpn-status.log";

// Both thresholds stay empty unless given, and an empty one raises no state: two clients without
// -w and -c give OK. When TEST is set, main_ does not read FILENAME.
struct Options {
    std::optional<long long> CRIT;
    std::string FILENAME = DEFAULT_FILENAME;
    std::optional<std::vector<std::string>> TEST;
    std::optional<long long> WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"-c", "--critical"}, &o.CRIT, "Set the CRIT threshold for the number of clients. Default: None");
    parser.option({"--filename"}, &o.FILENAME,
                  fmt::format("The status file of the OpenVPN server. Default: {}", DEFAULT_FILENAME));
    parser.option({"--test"}, &o.TEST,
                  "For unit tests. Needs \"path-to-stdout-file,path-to-stderr-file,expected-retc\": the "
                  "canned standard output stands for the status file.",
                  lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN, "Set the WARN threshold for the number of clients. Default: None");
    parser.parse(argc, argv);
    return o;
}

// One row of the output table, all of it text. For version 1, real_address still carries its port
// and virtual_address is empty until parse_status has matched the client against the routing
// table.
struct Client {
    std::string common_name;
    std::string real_address;
    std::string virtual_address;
    std::string connected_since;
};

// The real address without its port: "198.51.100.7:1194", "[2001:db8::7]:1194"
// and OpenVPN's "2001:db8::7:1194" (an IPv6 address, the port after its last
// colon) alike.
std::string without_port(std::string_view address) {
    // For "[2001:db8::7]:1194" the closing bracket is at index 12, so 11 characters from index 1
    // are kept: "2001:db8::7". Without a closing bracket, everything after the opening one is
    // kept.
    if (address.starts_with('[')) {
        const auto end = address.find(']');
        return std::string(address.substr(1, end == std::string_view::npos ? address.npos : end - 1));
    }
    const auto last = address.rfind(':');
    if (last == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, last));
}

// Copies the pieces into strings of their own, so the result can be stored or moved after the line
// is gone.
std::vector<std::string> fields(std::string_view line, char separator) {
    std::vector<std::string> out;
    for (const auto f : lib::txt::split(line, std::string_view(&separator, 1))) out.emplace_back(f);
    return out;
}

// The clients of a status file; none when it holds no client list of a known
// format.
//
//   version 1: "OpenVPN CLIENT LIST", a header line "Common Name,Real
//              Address,...", one line per client up to "ROUTING TABLE"; the
//              virtual address stands in the routing table's line of that
//              client.
//   version 2: "HEADER,CLIENT_LIST,<column names>" and "CLIENT_LIST,..." lines
//   version 3: the same, fields separated by tabs
std::optional<std::vector<Client>> parse_status(std::string_view text) {
    // Looks for the tagged lines of versions 2 and 3 first, in two passes: the HEADER lines fill
    // the column map, then the client lines are read through it. The version 1 parser runs only
    // when neither pass found a tagged line.
    const auto lines = lib::txt::split_lines(text);
    std::vector<Client> clients;
    // Keeps a list without clients apart from an unknown format: a HEADER line alone sets it, and
    // the empty vector returned then is reported as 0 users instead of UNKNOWN.
    bool known = false;

    // Versions 2 and 3: the columns by their names in the HEADER line, else
    // the positions of OpenVPN 2.4 and later.
    std::map<std::string, std::size_t, std::less<>> columns;
    for (const auto line : lines) {
        for (const char separator : {',', '\t'}) {
            const std::string prefix = std::string("HEADER") + separator + "CLIENT_LIST" + separator;
            if (!line.starts_with(prefix)) continue;
            known = true;
            const auto names = fields(line, separator);
            // A HEADER line starts with two tags, a client line with one, so each index moves down
            // by one: "Common Name" at 2 in the header is field 1 of a client line. If a name
            // occurs twice, emplace keeps the first position.
            for (std::size_t i = 2; i < names.size(); ++i) columns.emplace(names[i], i - 1);
        }
    }
    // With the "Virtual IPv6 Address" column, "Connected Since" is field 7; in a file without that
    // column the header puts it at 6. The fallback serves files whose header does not name the
    // column.
    const auto column = [&](const char* name, std::size_t fallback) {
        const auto it = columns.find(name);
        return it == columns.end() ? fallback : it->second;
    };
    for (const auto line : lines) {
        for (const char separator : {',', '\t'}) {
            if (!line.starts_with(std::string("CLIENT_LIST") + separator)) continue;
            known = true;
            const auto f = fields(line, separator);
            const std::size_t name = column("Common Name", 1);
            const std::size_t real = column("Real Address", 2);
            const std::size_t virt = column("Virtual Address", 3);
            const std::size_t since = column("Connected Since", 7);
            // One more than the highest index used, so the four lookups below stay within the
            // line. With the fallback positions this is max(7, 1, 2, 3, 7) + 1 = 8, and a line of
            // 3 fields is refused.
            const std::size_t needed = std::max({std::size_t{7}, name, real, virt, since}) + 1;
            if (f.size() < needed)
                throw std::runtime_error(fmt::format("The client line \"{}\" has {} fields instead of at least {}.",
                                                     lib::txt::printable(line), f.size(), needed));
            clients.push_back({f[name], without_port(f[real]), f[virt], f[since]});
        }
    }
    if (known) return clients;

    // Version 1.
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != "OpenVPN CLIENT LIST") ++at;
    // The title must match a whole line. An empty text also ends here, and the caller turns the
    // missing result into UNKNOWN.
    if (at == lines.size()) return std::nullopt;
    std::vector<std::vector<std::string>> routes;
    bool in_routes = false;
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line == "ROUTING TABLE") {
            in_routes = true;
            continue;
        }
        // What follows the routing table is statistics, which would otherwise be stored as routes.
        if (line == "GLOBAL STATS" || line == "END") break;
        if (line.starts_with("Updated,") || line.starts_with("Common Name,") || line.starts_with("Virtual Address,"))
            continue;
        auto f = fields(line, ',');
        if (in_routes) {
            // The routes stand after the clients in the file, so they are only collected here and
            // matched once the loop is done.
            routes.push_back(std::move(f));
            continue;
        }
        // "Connected Since" is the fifth field, f[4], so a shorter line cannot be read.
        if (f.size() < 5)
            throw std::runtime_error(fmt::format("The client line \"{}\" has {} fields instead of at least 5.",
                                                 lib::txt::printable(line), f.size()));
        // The port stays on the address for now, because the routing table lists the address with
        // its port too.
        clients.push_back({f[0], f[1], "", f[4]});
    }
    for (auto& client : clients) {
        // Name and address with port must both agree, which keeps apart two sessions of one common
        // name behind the same IP address. The first matching route wins; a client without one
        // keeps an empty virtual address.
        for (const auto& route : routes)
            if (route.size() >= 3 && route[1] == client.common_name && route[2] == client.real_address) {
                client.virtual_address = route[0];
                break;
            }
        // Has to come after the search above: with the port already cut off, no route would match.
        client.real_address = without_port(client.real_address);
    }
    return clients;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    std::string text;
    if (args.TEST) {
        text = lib::canned::output(*args.TEST).out;
    } else {
        auto read = lib::disk::read_file(args.FILENAME);
        if (!read.ok) lib::base::cu(fmt::format("Failed to read file {}.", lib::txt::printable(args.FILENAME)));
        text = std::move(read.value);
    }
    const auto clients = parse_status(text);
    if (!clients)
        lib::base::oao(fmt::format("{} holds no OpenVPN client list (status-version 1, 2 or 3).",
                                   lib::txt::printable(args.TEST ? std::string("The canned output") : args.FILENAME)),
                       STATE_UNKNOWN);

    lib::base::TableRows rows;
    for (const auto& c : *clients)
        rows.push_back({{"common_name", c.common_name},
                        {"real_address", c.real_address},
                        {"virtual_address", c.virtual_address},
                        {"connected_since", c.connected_since}});
    const long long count = static_cast<long long>(clients->size());
    // "ge" makes the threshold itself count: 2 clients with "-w 2" are already a warning.
    const int state = lib::base::get_state(count, args.WARN,
                                           args.CRIT, "ge");
    std::string msg = fmt::format("{} {} connected to OpenVPN Server.", count, lib::txt::pluralize("user", count));
    if (!rows.empty())
        msg += "\n\n" + lib::base::get_table(rows, {"common_name", "real_address", "virtual_address", "connected_since"},
                                             {"Common Name", "External IP", "Internal IP", "Connected since"});
    lib::base::oao(msg, state,
                   lib::base::get_perfdata("clients", count, "", args.WARN,
                                           args.CRIT, 0));
}

}  // namespace

// An exception that leaves main_, such as the one for a short client line, is reported by run with
// its type and text and exit code 3.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
