// fastcgi-pools: reads the JSON status page of a PHP-FPM pool, judges the
// listen queue, slow requests and whether the pool ever hit its process
// limit, and lists the processes that are serving a request.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Reads the status page of a PHP-FPM pool (JSON, full), judges the listen-queue use, slow requests and "
    "whether the pool ever reached its process limit, and lists the processes serving a request.";

constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/fpm-status";
// Thresholds in percent of the listen queue's length; like those for slow requests they are
// inclusive, so exactly 80 is already WARN.
constexpr long long DEFAULT_WARN = 80;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN_SLOW_REQUESTS = 1;
constexpr long long DEFAULT_CRIT_SLOW_REQUESTS = 100;
// Used twice: main_ appends it to the URL, which therefore must not bring a query of its own, and
// process_rows recognizes the plugin's own request by it.
constexpr const char* STATUS_QUERY = "?json&full";
constexpr const char* MANUAL_URL = "https://www.php.net/manual/en/fpm.status.php";
// Counted in characters, not bytes; the "..." that marks a cut comes on top, so a cut URI is 83
// characters long.
constexpr std::size_t MAX_URI_CHARS = 80;

struct Options : api::Connection {
    long long CRIT = DEFAULT_CRIT;
    long long CRIT_SLOW_REQUESTS = DEFAULT_CRIT_SLOW_REQUESTS;
    bool LENGTHY = true;
    long long WARN = DEFAULT_WARN;
    long long WARN_SLOW_REQUESTS = DEFAULT_WARN_SLOW_REQUESTS;
};

Options parse_args(int argc, char** argv) {
    // Both connection defaults are set before the options are declared; the parser changes them
    // only when the option is given.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o, {{api::Field::AlwaysOk}});
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the listen-queue use as a percentage. Default: >= {}",
                              DEFAULT_CRIT));
    parser.option({"--critical-slowreq"}, &o.CRIT_SLOW_REQUESTS,
                  fmt::format("Set the CRIT threshold for slow requests. Default: >= {}",
                              DEFAULT_CRIT_SLOW_REQUESTS));
    api::add_options(parser, o, {{api::Field::Insecure}});
    parser.flag({"--lengthy"}, &o.LENGTHY, "Extended reporting (always on).");
    api::add_options(parser, o,
                     {{api::Field::NoProxy},
                      {api::Field::Test},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {"-u", "--url"}, "PHP-FPM status page URL, without the query. Default: %(default)s"}});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the listen-queue use as a percentage. Default: >= {}",
                              DEFAULT_WARN));
    parser.option({"--warning-slowreq"}, &o.WARN_SLOW_REQUESTS,
                  fmt::format("Set the WARN threshold for slow requests. Default: >= {}",
                              DEFAULT_WARN_SLOW_REQUESTS));
    parser.parse(argc, argv);
    return o;
}

using Json = nlohmann::ordered_json;

// Gives the member as a double, from a JSON number or from text that holds one. Used where the
// plugin calculates or compares; value() below serves where the figure is printed as it came.
double number(const Json& status, std::string_view key) {
    const Json& value = lib::jsonpath::get(status, key);
    if (value.is_number()) return value.get<double>();
    // Text that is no number throws, is caught here and falls through to the same message that an
    // object, a boolean or a null gets.
    if (value.is_string()) try {
            return lib::base::to_float(value.get_ref<const std::string&>());
        } catch (const std::invalid_argument&) {
        }
    // Ends the plugin, and has to: there is no value to return after it. The message quotes the
    // member's key and its content.
    lib::base::cu(fmt::format("\"{}\" is no number: {}", key, lib::txt::printable(value.dump())));
}

// The member as a number that keeps its form: a whole number stays one.
lib::base::Value value(const Json& status, std::string_view key) {
    const Json& member = lib::jsonpath::get(status, key);
    // A whole number is passed on as such, so 12345 prints without a decimal point. A fraction or
    // a number held in text goes through number() and becomes a double.
    if (member.is_number_integer()) return member.get<long long>();
    return number(status, key);
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted; only the
        // first byte of a character is.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts in front of the first byte of the character after the last wanted one, so no
        // character is split. For "aéb" and a count of 2, the bytes are a, two for é, and b: a and
        // é raise chars to 2, b meets the limit at i = 3, and the three bytes of "aé" are
        // returned.
        if (chars++ == count) return text.substr(0, i);
    }
    // Reached when the text has `count` characters or fewer; it is returned whole.
    return text;
}

std::string text(const Json& status, std::string_view key) {
    return lib::txt::json2str(lib::jsonpath::get(status, key));
}

// Builds one table row for each process that is serving a request other than the plugin's own. The
// skips come before the other members are read, so an idle process may lack them without ending
// the check.
lib::base::TableRows process_rows(const Json& status) {
    lib::base::TableRows rows;
    // Without a process list there are simply no rows, and main_ then leaves out the table; the
    // judged figures do not depend on it.
    if (!status.contains("processes") || !status["processes"].is_array()) return rows;
    for (const auto& p : status["processes"]) {
        if (!p.is_object() || p.empty()) continue;
        if (text(p, "state") != "Running") continue;
        std::string uri = text(p, "request uri");
        // The worker that answers this very status request is running too and would otherwise be
        // in the table each time. Any URI that contains the query is skipped, so a status request
        // by someone else with the same query is left out as well.
        if (uri.find(STATUS_QUERY) != std::string::npos) continue;
        if (lib::txt::char_count(uri) > MAX_URI_CHARS) uri = first_chars(uri, MAX_URI_CHARS) + "...";
        const double content_length = number(p, "content length");
        // The keys must match the column list that main_ passes to get_table. The request duration
        // comes in microseconds, hence the division: 2500000 becomes 2.5 seconds. A content length
        // of 0, as with a plain GET, is shown as "-".
        rows.push_back({
            {"pid", text(p, "pid")},
            {"state", text(p, "state")},
            {"start time", fmt::format("{} ({} ago)", lib::time::epoch2iso(number(p, "start time")),
                                       lib::human::seconds2human(number(p, "start since")))},
            {"requests", text(p, "requests")},
            {"request duration", lib::human::seconds2human(number(p, "request duration") / 1000000)},
            {"request method", text(p, "request method")},
            {"content length", content_length == 0 ? std::string("-") : lib::human::bytes2human(content_length)},
            {"request uri", uri},
            {"script", text(p, "script")},
            {"user", text(p, "user")},
        });
    }
    return rows;
}

void main_(int argc, char** argv) {
    using lib::base::get_perfdata;
    const Options args = parse_args(argc, argv);
    // Fetched as text and decoded separately below, so that an answer that is no JSON gets this
    // plugin's own message.
    const std::string body =
        api::get(args, {.url = args.URL + STATUS_QUERY, .decode = api::Decode::Text, .check_scheme = true}).body;
    // Valid JSON is not enough: an array or a bare number has no members to look up, so it is
    // refused like broken JSON, with its own reason.
    const auto decoded = lib::url::decode_json(body);
    if (!decoded.ok || !decoded.value.is_object())
        lib::base::cu("ValueError: No JSON object could be decoded\n\n" +
                      (decoded.ok ? std::string("the answer is no JSON object") : decoded.error));
    // Refers into `decoded`, which stays alive until the end of the function.
    const Json& status = decoded.value;

    const double queue = number(status, "listen queue");
    const double queue_len = number(status, "listen queue len");
    // The rounded figure is the one that is judged, printed and put into the performance data, so
    // the three agree. 9 waiting of 10 gives 90.0, which meets the default CRIT of 90; a queue of
    // length 0 counts as 0.0% used.
    const double queue_use = lib::base::round1(lib::base::percent(queue, queue_len));
    const int queue_state = lib::base::get_state(queue_use, args.WARN, args.CRIT, "ge");
    // This member is optional. Without it the count stays 0 and the state OK, and the performance
    // data has no such item, so that "not reported" does not look like a measured 0.
    const bool has_slow = status.contains("slow requests");
    const double slow = has_slow ? number(status, "slow requests") : 0;
    const int slow_state = has_slow ? lib::base::get_state(slow, args.WARN_SLOW_REQUESTS, args.CRIT_SLOW_REQUESTS, "ge")
                                    : lib::base::STATE_OK;
    const double max_children = number(status, "max children reached");

    // Covers the two figures with thresholds; the process limit has none and is merged in further
    // down.
    int state = lib::base::get_worst(queue_state, slow_state);
    std::string msg = fmt::format("Pool {} ({}): ", lib::txt::printable(text(status, "pool")),
                                  lib::txt::printable(text(status, "process manager")));
    // Appears whenever a request waits, even if the state is OK. The counts go through value() to
    // print as 9/10, while the double `queue` only chooses between "req" and "reqs".
    if (queue != 0)
        msg += fmt::format("{}/{} {} waiting for a free process in listen queue ({}%){}, ",
                           value(status, "listen queue").text(), value(status, "listen queue len").text(), lib::txt::pluralize("req", queue),
                           lib::base::num2str(queue_use), lib::base::state2str(queue_state, true, " "));
    // The counter covers the time since the pool started, so a single hit keeps the state at WARN
    // or worse until the pool is restarted.
    if (max_children != 0) {
        state = lib::base::get_worst(state, lib::base::STATE_WARN);
        msg += fmt::format("\"max children\" was reached at least once{}, ",
                           lib::base::state2str(lib::base::STATE_WARN, true, " "));
    }
    if (slow != 0)
        msg += fmt::format("{} slow {} {} hit the configured `request_slowlog_timeout`{}, ",
                           value(status, "slow requests").text(),
                           lib::txt::pluralize("req", slow), slow == 1 ? "has" : "have",
                           lib::base::state2str(slow_state, true, " "));
    // From here on the parts are written in every case, so the message has at least one ", " at
    // its end for the cut below.
    msg += fmt::format("{} connections, ", lib::human::number2human(number(status, "accepted conn")));
    msg += fmt::format("{} processes ({} active, {} idle), ", text(status, "total processes"),
                       text(status, "active processes"), text(status, "idle processes"));
    msg += fmt::format("Up {} (since {}), ", lib::human::seconds2human(number(status, "start since")),
                       lib::time::epoch2iso(number(status, "start time")));
    // Takes off the last ", " and leaves a blank line before the table. When no table follows,
    // these line breaks do not show up in the output.
    msg = msg.substr(0, msg.size() - 2) + "\n\n";

    auto rows = process_rows(status);
    if (!rows.empty()) {
        msg += lib::base::get_table(rows,
                                    {"pid", "state", "start time", "requests", "request duration", "request method",
                                     "content length", "request uri", "script", "user"},
                                    {"PID", "State", "Process Start", "Reqs", "LastReqDur", "LastMthd",
                                     "LastContLen", "Last Request URI", "Script", "AuthUser"});
        // Makes sure that the table ends its last line, so that the "\n" in front of the link
        // yields exactly one blank line.
        if (!msg.ends_with('\n')) msg += '\n';
        msg += fmt::format("\nFor details, see {}", MANUAL_URL);
    }

    // Serves as the maximum of both the active and the idle processes, so a graph can show them
    // against the size of the pool.
    const auto total = value(status, "total processes");
    // The figures go through value(), which keeps whole numbers whole: 'accepted conn'=12345c. The
    // unit "c" marks a counter that keeps growing.
    std::string perfdata = get_perfdata("accepted conn", value(status, "accepted conn"), "c", {}, {}, 0);
    perfdata += get_perfdata("active processes", value(status, "active processes"), {}, {}, {}, 0, total);
    perfdata += get_perfdata("idle processes", value(status, "idle processes"), {}, {}, {}, 0, total);
    perfdata += get_perfdata("listen queue", value(status, "listen queue"), {}, {}, {}, 0,
                             value(status, "listen queue len"));
    perfdata += get_perfdata("listen queue len", value(status, "listen queue len"), {}, {}, {}, 0);
    perfdata += get_perfdata("max children reached", value(status, "max children reached"), {}, {}, {}, 0);
    // Follows has_slow and not the count: a reported 0 is recorded, a missing member is not.
    if (has_slow)
        perfdata += get_perfdata("slow requests", value(status, "slow requests"), {}, args.WARN_SLOW_REQUESTS,
                                 args.CRIT_SLOW_REQUESTS, 0);
    perfdata += get_perfdata("start since", value(status, "start since"), "s", {}, {}, 0);
    // The only percentage among the items, with the thresholds that were applied to it and a scale
    // from 0 to 100.
    perfdata += get_perfdata("queue usage", queue_use, "%", args.WARN, args.CRIT, 0, 100);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
