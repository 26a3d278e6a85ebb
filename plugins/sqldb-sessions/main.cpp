// sqldb-sessions: connections of a MySQL/MariaDB server: aborted ones, the
// current and the peak usage of max_connections, and reverse name resolution.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;
using lib::human::seconds2human;

// Reads status counters and settings, and builds one message from parts that each end in "; ",
// with advice gathered separately and appended at the end. Aborted connections above 3 %, current
// usage above 85 % and active name resolution each raise a warning. The peak usage and the
// timeouts are only shown. main_ parses the options, reads the server, judges and concludes, in
// that order.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the connections of a MySQL/MariaDB server.";

constexpr std::string_view VARIABLES[] = {"interactive_timeout", "max_connections", "skip_name_resolve",
                                          "wait_timeout"};
constexpr std::string_view STATUS[] = {"Aborted_connects",     "Connections",       "Max_used_connections",
                                       "Max_used_connections_time", "Threads_connected", "Threads_running"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

// Extends the shared options, so one object can be filled by db::add_options and be passed on to
// db::read and db::conclude.
struct Options : db::Options {
    bool IGNORE_NAME_RESOLUTION = false;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    // The parser is given the address of a field of o, so o has to exist before the parser and is
    // returned only after parse has filled it.
    parser.flag({"--ignore-name-resolution"}, &o.IGNORE_NAME_RESOLUTION,
                "Do not judge whether reverse name resolution is active. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

// A usage share, one decimal; the administrator's extra connection may push
// it past 100, which is shown as 100.
Value usage(long long used, long long limit) {
    // Rounding comes before the cap, so 99.96 % is also shown as 100. 152 connections with a limit
    // of 151 make 100.7 %, shown as 100. The capped value is an integer and carries no decimal.
    const double pct = lib::base::round1(lib::base::percent(static_cast<double>(used), static_cast<double>(limit)));
    return pct >= 100 ? Value(100) : Value(pct);
}

db::Verdict judge(const db::Reading& r, bool ignore_name_resolution) {
    const long long aborted = db::need_int(r.status, "Aborted_connects");
    const long long connections = db::need_int(r.status, "Connections");
    const long long max_connections = db::need_int(r.vars, "max_connections");
    const long long connected = db::need_int(r.status, "Threads_connected");
    const long long running = db::need_int(r.status, "Threads_running");
    const long long max_used = db::need_int(r.status, "Max_used_connections");
    // Measured against all connection attempts the server has counted, not against those open now:
    // 4 aborted of 100 make 4.0 %.
    const double aborted_pct =
        lib::base::round1(lib::base::percent(static_cast<double>(aborted), static_cast<double>(connections)));
    const Value used = usage(connected, max_connections);
    const Value peak = usage(max_used, max_connections);

    db::Verdict v;
    std::string advice;
    // The marker doubles as a flag: v.warn() is called only past the limit, and a nonempty marker
    // then adds the matching advice. The share is already rounded, so 3.04 % counts as 3.0 and
    // does not warn.
    std::string marker = aborted_pct > 3 ? v.warn() : "";
    if (!marker.empty()) advice += "* Reduce or eliminate unclosed connections and network issues.\n";
    v.message += fmt::format("{}% aborted connections ({}/{}){}; ", lib::base::num2str(aborted_pct),
                             number2human(aborted), number2human(connections), marker);

    // The marker is reused, which works because the part about aborted connections has already
    // been formatted with its old value.
    marker = used.to_double() > 85 ? v.warn() : "";
    // The current counter and timeouts are quoted as reported, as the bounds to move away from.
    if (!marker.empty())
        advice += fmt::format(
            "* Reduce or eliminate persistent connections to reduce connection usage (set connections > {}, "
            "wait_timeout < {} and/or interactive_timeout < {}).\n",
            db::need(r.status, "Connections"), db::need(r.vars, "wait_timeout"),
            db::need(r.vars, "interactive_timeout"));
    v.message += fmt::format("current {}% used ({}/{}, {} {} running){}; ", used.text(),
                             db::need(r.status, "Threads_connected"), db::need(r.vars, "max_connections"),
                             db::need(r.status, "Threads_running"), lib::txt::pluralize("thread", running), marker);

    // A server that leaves the time of the peak out or empty gets the peak without the " at ..."
    // part.
    const auto at = db::find_nonempty(r.status, "Max_used_connections_time");
    v.message += fmt::format("peak {}% used ({}/{}){}; ", peak.text(), db::need(r.status, "Max_used_connections"),
                             db::need(r.vars, "max_connections"), at ? " at " + *at : std::string());
    v.message += fmt::format("interactive_timeout = {}, wait_timeout = {}; ",
                             seconds2human(db::need(r.vars, "interactive_timeout")),
                             seconds2human(db::need(r.vars, "wait_timeout")));

    // Only a reported value of exactly OFF counts; if the variable is missing or empty, name
    // resolution is not judged.
    if (!ignore_name_resolution && db::find_nonempty(r.vars, "skip_name_resolve") == "OFF") {
        v.message += fmt::format("Name resolution is active{}; ", v.warn());
        advice +=
            "* A reverse name resolution is made for each new connection and can reduce performance. Configure "
            "your accounts with ip or subnets only, then update your configuration with skip-name-resolve=ON.";
    }
    // Cuts the last "; ". Four parts are added unconditionally, so there are always two characters
    // to remove, but it has to happen before the advice is appended, or the advice would lose its
    // end instead.
    v.message.resize(v.message.size() - 2);
    if (!advice.empty()) v.message += "\n\nRecommendations:\n" + advice;

    // Raw values are passed on as the server reported them; only the two percentages are computed.
    // The peak share appears in the message but not here.
    v.perfdata = db::perfdata({
        {"mysql_interactive_timeout", db::need(r.vars, "interactive_timeout"), "s"},
        {"mysql_max_connections", db::need(r.vars, "max_connections")},
        {"mysql_wait_timeout", db::need(r.vars, "wait_timeout"), "s"},
        {"mysql_aborted_connects", db::need(r.status, "Aborted_connects"), "c"},
        {"sqldb_sessions", db::need(r.status, "Connections"), "c"},
        {"mysql_max_used_connections", db::need(r.status, "Max_used_connections")},
        {"mysql_threads_connected", db::need(r.status, "Threads_connected")},
        {"mysql_threads_running", db::need(r.status, "Threads_running")},
        {"mysql_pct_connections_aborted", aborted_pct, "%"},
        {"mysql_pct_connections_used", used, "%"},
    });
    return v;
}

void main_(int argc, char** argv) {
    // judge takes a second argument, the ignore flag, so the steps are spelled out here with the
    // plugin's own options.
    const Options options = parse_args(argc, argv);
    db::conclude(judge(db::read(options, READS), options.IGNORE_NAME_RESOLUTION), options);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
