// loadbalancer-metrics: every row of HAProxy's statistics page (frontends,
// backends and servers), read in CSV form, checked for its status and for
// the use of its queue, session and session-rate limits, with every numeric
// field as performance data.
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/csv.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

namespace base = lib::base;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks every frontend, backend and server of an HAProxy for its status and for the use of "
    "its queue, session and session-rate limits, read from the CSV form of its statistics page, "
    "and reports every numeric field as performance data.";

constexpr long long DEFAULT_CRIT = 95;
constexpr long long DEFAULT_TIMEOUT = 3;
constexpr const char* DEFAULT_URL = "http://localhost/server-status";
constexpr const char* DEFAULT_USERNAME = "haproxy-stats";
constexpr long long DEFAULT_WARN = 80;

// Stands in for the detailed text of the exceptions from read_rows(), which main_() does not show.
constexpr const char* MALFORMED = "Malformed HAProxy status info.";

// The columns of HAProxy's CSV statistics format that are read, by position.
constexpr std::array<const char*, 62> COLUMNS = {
    "pxname",     "svname",       "qcur",           "qmax",       "scur",       "smax",
    "slim",       "stot",         "bin",            "bout",       "dreq",       "dresp",
    "ereq",       "econ",         "eresp",          "wretr",      "wredis",     "status",
    "weight",     "act",          "bck",            "chkfail",    "chkdown",    "lastchg",
    "downtime",   "qlimit",       "pid",            "iid",        "sid",        "throttle",
    "lbtot",      "tracked",      "type",           "rate",       "rate_lim",   "rate_max",
    "check_status", "check_code", "check_duration", "hrsp_1xx",   "hrsp_2xx",   "hrsp_3xx",
    "hrsp_4xx",   "hrsp_5xx",     "hrsp_other",     "hanafail",   "req_rate",   "req_rate_max",
    "req_tot",    "cli_abrt",     "srv_abrt",       "comp_in",    "comp_out",   "comp_byp",
    "comp_rsp",   "lastsess",     "last_chk",       "last_agt",   "qtime",      "ctime",
    "rtime",      "ttime"};

// The fields shown as performance data, in this order, with their units.
constexpr std::array<std::pair<const char*, const char*>, 46> PERFDATA = {{
    {"act", ""},         {"bck", ""},          {"bin", "B"},        {"bout", "B"},
    {"chkdown", "c"},    {"chkfail", "c"},     {"cli_abrt", "c"},   {"comp_byp", "B"},
    {"comp_in", "B"},    {"comp_out", "B"},    {"comp_rsp", "c"},   {"ctime", "ms"},
    {"downtime", ""},    {"dreq", "c"},        {"dresp", "c"},      {"econ", "c"},
    {"ereq", "c"},       {"eresp", "c"},       {"hanafail", ""},    {"hrsp_1xx", "c"},
    {"hrsp_2xx", "c"},   {"hrsp_3xx", "c"},    {"hrsp_4xx", "c"},   {"hrsp_5xx", "c"},
    {"hrsp_other", "c"}, {"last_chk", "s"},    {"lastchg", "s"},    {"lastsess", "s"},
    {"lbtot", "c"},      {"qcur", ""},         {"qlimit", ""},      {"qtime", "ms"},
    {"rate", ""},        {"rate_lim", ""},     {"req_rate", ""},    {"req_tot", "c"},
    {"rtime", "ms"},     {"scur", ""},         {"slim", ""},        {"srv_abrt", "c"},
    {"stot", "c"},       {"tracked", ""},      {"ttime", "ms"},     {"weight", ""},
    {"wredis", "c"},     {"wretr", "c"},
}};

// WARN and CRIT are percentages of a limit, not counts, and apply alike to the queue, the sessions
// and the session rate.
struct Options : api::Connection {
    long long CRIT = DEFAULT_CRIT;
    bool LENGTHY = false;
    long long WARN = DEFAULT_WARN;
};

// The options are registered in alphabetical order, with the shared ones from api mixed in between
// the plugin's own. That is why add_options() is called several times.
Options parse_args(int argc, char** argv) {
    // Only the base part is initialised here; CRIT, LENGTHY and WARN keep the defaults of their
    // declarations.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL, .USERNAME = DEFAULT_USERNAME}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the use of a limit, in percent. Default: >= {}",
                              DEFAULT_CRIT));
    api::add_options(parser, o, {{api::Field::Insecure}});
    parser.flag({"--lengthy"}, &o.LENGTHY, "Extended reporting.");
    api::add_options(parser, o,
                     {{api::Field::NoProxy},
                      {api::Field::Password, {"-p", "--password"}, "Password of the statistics page."},
                      {api::Field::Test},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {"-u", "--url"},
                       "HAProxy statistics page URL, without \";csv\". Default: %(default)s"},
                      {api::Field::Username, {}, "User of the statistics page. Default: %(default)s"}});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the use of a limit, in percent. Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

using Row = std::map<std::string, std::string, std::less<>>;

// The use of a limit, judged: when both cells are set and the limit is not
// 0, the percentage, its state and (for a state that is not OK) the alert
// text with `what` filled in with the value, the percentage and the marker.
struct Use {
    // The default value, OK with an empty marker, also stands for "nothing to judge", so callers
    // can append the marker without asking whether a limit was set.
    int state = base::STATE_OK;
    std::string marker;
};

// Reads its cells with at(), which throws for a missing key; read_rows() fills all columns, so the
// keys exist. With 170 sessions and a limit of 200 the share is 85 percent, which is at or above
// the default WARN of 80 but below the CRIT of 95, so the result is a warning. `what` needs five
// placeholders, in the order proxy, server, value, percentage, marker.
Use judge_limit(const Row& row, const char* value_key, const char* limit_key, std::string_view what,
                const Options& args, std::string& alerts) {
    const std::string& value = row.at(value_key);
    const std::string& limit = row.at(limit_key);
    // An empty cell means that HAProxy gave no value or no limit. It has to be caught before the
    // conversion to a number.
    if (value.empty() || limit.empty()) return {};
    const double limit_number = base::to_float(limit);
    // Keeps the division below from running with a zero limit.
    if (limit_number == 0) return {};
    // The rounded share is the one that is judged and printed, so the percentage in the alert
    // agrees with its state.
    const double share = base::round1(base::to_float(value) / limit_number * 100);
    Use use;
    use.state = base::get_state(share, args.WARN, args.CRIT, "ge");
    use.marker = base::state2str(use.state, true, " ");
    // The format text arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime(); a wrong number of placeholders would show only when an alert is raised. The
    // texts end in ", ", which main_() cuts off after the last one.
    if (use.state != base::STATE_OK)
        alerts += fmt::format(fmt::runtime(what), lib::txt::printable(row.at("pxname")),
                              lib::txt::printable(row.at("svname")), lib::txt::printable(value),
                              base::num2str(share), use.marker);
    return use;
}

// Keeps an unset cell empty in the table, where a converted value would look like a measured one.
std::string human_or_empty(const std::string& cell) {
    return cell.empty() ? std::string() : lib::human::number2human(std::string_view(cell));
}

std::string bytes_or_empty(const std::string& cell) {
    return cell.empty() ? std::string() : lib::human::bytes2human(base::to_float(cell));
}

// The rows of HAProxy's CSV statistics: the header line, then one row of at
// least 62 cells per frontend, backend and server. Throws for anything else:
// a first line that is not the header (an HTML page, say), a short row, or
// a text that ends inside a quoted cell, where the rest of the page is lost.
std::vector<Row> read_rows(std::string_view text) {
    lib::csv::Reader reader(text, ',', '"');
    std::vector<std::string> cells;
    // The order of the tests matters: cells[0] may be read only after a line was found and has at
    // least one cell. Only this first cell is compared; the other columns are taken by position
    // from COLUMNS.
    if (!reader.next(cells) || cells.empty() || lib::txt::strip(cells[0]) != "# pxname")
        throw std::invalid_argument(
            fmt::format("the first line is not the header \"# pxname,svname,...\": \"{}\"",
                        lib::txt::printable(text.substr(0, text.find('\n')))));
    std::vector<Row> rows;
    while (reader.next(cells)) {
        // Only too few cells are an error. Cells after the 62nd are ignored, so a page with
        // additional columns at the end can still be read.
        if (cells.size() < COLUMNS.size())
            throw std::invalid_argument(fmt::format("line {} has {} cells, expected at least {}", reader.line(),
                                                    cells.size(), COLUMNS.size()));
        // The reference is valid only until the next emplace_back(), which may move the rows; it
        // is used only within this iteration.
        Row& row = rows.emplace_back();
        // Names each cell by its position, so the order of COLUMNS has to match that of the page.
        // An entry inserted in the middle would shift all fields after it.
        for (size_t i = 0; i < COLUMNS.size(); ++i) row[COLUMNS[i]] = lib::txt::strip(cells[i]);
    }
    return rows;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    // Added to whatever URL was given, which is why the help asks for it without ";csv".
    const std::string url = args.URL + ";csv";
    api::Request request{.url = url, .decode = api::Decode::Text, .check_scheme = true};
    const std::string user = args.USERNAME.value_or(""), password = args.PASSWORD.value_or("");
    // The user name has a default, so the password decides in practice: without one, no
    // credentials are sent.
    if (!user.empty() && !password.empty()) request.header.push_back(lib::url::basic_auth(user, password));
    // Has to stay alive as long as `csv`, which is only a view into it.
    const std::string text = api::get(args, request).body;
    const std::string_view csv = lib::txt::strip(text);
    // An answer of nothing but white space is also empty after strip(), and gets this message
    // instead of the one for malformed data.
    if (csv.empty()) base::cu(fmt::format("Got an empty answer from {}.", lib::url::shown(url)));
    std::vector<Row> rows;
    // Both kinds of failure, a wrong header or short row and broken quoting, end in the same
    // message. Only the reading is covered: an exception from a later conversion of a cell is not
    // caught here.
    try {
        rows = read_rows(csv);
    } catch (const std::invalid_argument&) {
        base::cu(MALFORMED);
    } catch (const lib::csv::Malformed&) {
        base::cu(MALFORMED);
    }

    // `state` and `alerts` move together: each state other than OK found in the loop also adds a
    // text to `alerts`. The message built at the end depends on that.
    int state = base::STATE_OK;
    std::string alerts;
    std::string perfdata;
    base::TableRows table;

    for (Row& row : rows) {
        const std::string& px = row["pxname"];
        const std::string& sv = row["svname"];
        const std::string& status = row["status"];

        int status_state = base::STATE_OK;
        // The comparison is exact, so a status with an addition, such as "UP 1/3", warns as well.
        // The status alone raises no more than a warning; critical comes only from the limits.
        if (status != "OPEN" && status != "UP" && status != "no check") {
            status_state = base::STATE_WARN;
            alerts += fmt::format("{} {}: {}, ", lib::txt::printable(px), lib::txt::printable(sv),
                                  lib::txt::printable(status));
        }
        // The order of the three calls is the order of the alerts within a row, after the one for
        // the status.
        const Use queue = judge_limit(row, "qcur", "qlimit", "{} {}: {} queued connections ({}%){}, ", args,
                                      alerts);
        const Use sessions = judge_limit(row, "scur", "slim", "{} {}: {} sessions ({}%){}, ", args, alerts);
        const Use rate = judge_limit(row, "rate", "rate_lim",
                                     "{} {}: {} sessions over the last second (rate {}%){}, ", args, alerts);
        // The four states stay separate until here because each marker belongs to its own cell of
        // the table; only the worst of them enters the state of the run.
        for (int s : {status_state, queue.state, sessions.state, rate.state}) state = base::get_worst(state, s);

        std::string queued = row["qcur"];
        // With a limit the cell reads like "3/10", without one just "3". The sessions and the rate
        // below follow the same pattern.
        if (!row["qlimit"].empty()) queued += "/" + row["qlimit"];
        std::string sessions_cell = human_or_empty(row["scur"]);
        if (!row["slim"].empty()) sessions_cell += "/" + human_or_empty(row["slim"]);
        std::string rate_cell = row["rate"];
        if (!row["rate_lim"].empty()) rate_cell += "/" + row["rate_lim"];
        // Both an empty cell and "-1" are shown as an empty one below, so a negative duration does
        // not appear in the table.
        const std::string& lastsess = row["lastsess"];
        // Filled with all columns whatever --lengthy says; the option only chooses which of them
        // are printed at the end.
        table.push_back({
            {"pxname", px},
            {"svname", sv},
            {"status", status + base::state2str(status_state, true, " ")},
            {"queued", queued + queue.marker},
            {"sessions", sessions_cell + sessions.marker},
            {"bin", bytes_or_empty(row["bin"])},
            {"bout", bytes_or_empty(row["bout"])},
            {"lbtot", human_or_empty(row["lbtot"])},
            {"rate", rate_cell + rate.marker},
            {"hrsp_2xx", human_or_empty(row["hrsp_2xx"])},
            {"hrsp_4xx", human_or_empty(row["hrsp_4xx"])},
            {"hrsp_5xx", human_or_empty(row["hrsp_5xx"])},
            {"req_rate", row["req_rate"]},
            {"lastsess", lastsess.empty() || lastsess == "-1"
                             ? std::string()
                             : lib::human::seconds2human(std::string_view(lastsess))},
            {"ttime", row["ttime"]},
        });

        // Uses the raw cells, not the shortened ones of the table. The label joins proxy, server
        // and field, so the proxy "www" with the server "web1" gives "www_web1_scur" for the
        // sessions.
        for (const auto& [field, unit] : PERFDATA) {
            // The names in PERFDATA all occur in COLUMNS. One that did not would make operator[]
            // insert an empty cell, and the field would be missing without any error.
            const std::string& cell = row[field];
            if (!cell.empty())
                perfdata += base::get_perfdata(fmt::format("{}_{}_{}", px, sv, field), cell, unit, {}, {}, 0);
        }
    }

    std::string msg;
    // A page with only the header line is no error: the loop did not run, the state is still OK,
    // and the message says why there is nothing to show.
    if (rows.empty()) {
        msg = "The statistics page lists no proxies.";
    } else if (state == base::STATE_OK) {
        msg = "Everything is ok.";
    } else {
        // Cuts the ", " after the last alert. The subtraction cannot wrap round, because a state
        // other than OK means that at least one alert was added.
        msg = alerts.substr(0, alerts.size() - 2);
    }
    // The first list picks cells by the keys used in push_back() above, the second gives their
    // headings by position, so both need the same length and order. The long form has 15 columns,
    // the short one 8.
    if (args.LENGTHY) {
        msg += "\n\n" + base::get_table(table,
                                        {"pxname", "svname", "status", "queued", "sessions", "bin", "bout",
                                         "lbtot", "rate", "hrsp_2xx", "hrsp_4xx", "hrsp_5xx", "req_rate",
                                         "lastsess", "ttime"},
                                        {"Proxy name", "Server name", "Status", "Queued", "Sessions",
                                         "RqBytes", "RspBytes", "RqLB", "Rate", "Rsp2xx", "Rsp4xx", "Rsp5xx",
                                         "Rq/s", "LastReq", "RqRspTime"});
    } else {
        msg += "\n\n" + base::get_table(table,
                                        {"pxname", "svname", "status", "sessions", "bin", "bout", "hrsp_5xx",
                                         "req_rate"},
                                        {"Proxy name", "Server name", "Status", "Sessions", "RqBytes",
                                         "RspBytes", "Rsp5xx", "Rq/s"});
    }
    // The state is passed on as found, with ALWAYS_OK beside it, so the message and its markers
    // still show the problems.
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
