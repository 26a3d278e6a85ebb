// socket-states: counts the host's TCP and UDP sockets by protocol and state
// and judges each count.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/net.hpp"
#include "lib/os/procfs.hpp"
#include "lib/os/sockets.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Counts the host's TCP and UDP sockets (IPv4 and IPv6) per protocol and state and checks each "
    "count against Nagios ranges.";

struct Options {
    // Both filter lists hold lower-case names; parse_args makes sure neither is empty once it
    // returns.
    std::vector<std::string> CONN_STATUS;
    std::vector<std::string> CONN_TYPE;
    std::optional<std::string> CRIT;
    std::optional<std::string> WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // The choices are lower case, while the socket reader's states come in upper case such as
    // LISTEN; main_ lowers the state before it compares the two.
    parser.append({"--conn-status"}, &o.CONN_STATUS,
                  "Counts only sockets in this state. Can be given multiple times. Default: all")
        .choices({"all", "close", "close_wait", "closing", "established", "fin_wait1", "fin_wait2",
                  "last_ack", "listen", "none", "syn_recv", "syn_sent", "time_wait"});
    parser.append({"--conn-type"}, &o.CONN_TYPE,
                  "Counts only sockets of this protocol. Can be given multiple times. Default: all")
        .choices({"all", "tcp", "tcp6", "udp", "udp6"});
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "CRIT range for each count, as a Nagios range. Default: none", lib::args::RANGE_OR_NONE);
    parser.option({"-w", "--warning"}, &o.WARN,
                  "WARN range for each count, as a Nagios range. Default: none", lib::args::RANGE_OR_NONE);
    parser.parse(argc, argv);
    // The default goes in after parsing because the options append to their lists. An "all" put
    // there beforehand would stay beside the user's own values, and admits would then let
    // everything through.
    if (o.CONN_STATUS.empty()) o.CONN_STATUS = {"all"};
    if (o.CONN_TYPE.empty()) o.CONN_TYPE = {"all"};
    return o;
}

// One "all" anywhere in the list wins over the other entries: {"tcp6", "all"} admits udp as well.
bool admits(const std::vector<std::string>& filter, std::string_view value) {
    return std::find(filter.begin(), filter.end(), "all") != filter.end() ||
           std::find(filter.begin(), filter.end(), value) != filter.end();
}

void main_(int argc, char** argv) {
    const auto o = parse_args(argc, argv);
    auto source = lib::procfs::Source::system();
    const auto sockets = lib::base::coe(lib::sockets::read_inet(source));

    // Keys in the order first met; the stable sort keeps it among equal counts.
    std::vector<std::pair<std::string, long long>> counts;
    for (const auto& s : sockets) {
        const auto proto = lib::net::proto_name(s.family, s.type);
        // A family and type without a protocol name cannot form a key, so such a socket is left
        // out of every count.
        if (!proto) continue;
        if (!admits(o.CONN_STATUS, lib::txt::lower(s.status)) || !admits(o.CONN_TYPE, *proto)) continue;
        // The key keeps the state's own spelling, for example tcp_ESTABLISHED, and serves
        // unchanged as the perfdata label.
        const std::string key = fmt::format("{}_{}", *proto, s.status);
        auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
        if (found == counts.end())
            counts.emplace_back(key, 1);
        else
            ++found->second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    for (const auto& [key, count] : counts) {
        const int s = lib::base::get_state(count, o.WARN, o.CRIT, "range");
        // Each count is judged on its own and the worst result becomes the exit state: with a
        // critical range of 100, 150 established sockets make the run CRITICAL although the single
        // listener is OK.
        state = lib::base::get_worst(state, s);
        std::string shown = key;
        // Replaces every underscore, not just the one after the protocol, so tcp_CLOSE_WAIT is
        // shown as "tcp CLOSE WAIT".
        std::replace(shown.begin(), shown.end(), '_', ' ');
        msg += fmt::format("{}: {}{}, ", shown, count, lib::base::state2str(s, true, " "));
        perfdata += lib::base::get_perfdata(key, count);
    }
    // Without a matching socket the loop never ran, so the state stays OK whatever the ranges say;
    // even "-c @0" does not alert. Otherwise each entry ended in ", " and the last two characters
    // are cut off, which needs at least one entry to be there.
    if (counts.empty())
        msg = fmt::format("No connections of type \"{}\" in status \"{}\" found.", fmt::join(o.CONN_TYPE, ","),
                          fmt::join(o.CONN_STATUS, ","));
    else
        msg.resize(msg.size() - 2);
    lib::base::oao(msg, state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
