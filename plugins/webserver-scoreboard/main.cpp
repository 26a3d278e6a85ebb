// webserver-scoreboard: the worker scoreboard of an Apache httpd, read from
// the machine-readable page of its status module ("?auto"), judged by the
// share of busy workers, and the traffic since the previous run.
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"

#include <fmt/format.h>

namespace {

namespace base = lib::base;
using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks the share of busy workers of an Apache httpd and shows its requests, traffic and "
    "request time since the previous run, read from the status page of mod_status (\"?auto\"; "
    "with \"ExtendedStatus On\" for the traffic). Needs three runs against the same URL before "
    "it shows everything.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Compared with "ge" further down, so a share of exactly 95.0 % is already critical.
constexpr long long DEFAULT_CRIT = 95;
constexpr bool DEFAULT_INSECURE = false;
constexpr bool DEFAULT_NO_PROXY = false;
constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/server-status";
constexpr long long DEFAULT_WARN = 80;

// The cache file the values of the previous run are kept in, one set of
// keys per status URL.
constexpr const char* CACHE_FILENAME = "quorvane-monitoring-plugins-webserver-scoreboard.db";
// Handed to base::cu, which ends the run as UNKNOWN with this text.
constexpr const char* MALFORMED = "Malformed Apache server info.";

// The scoreboard letters and the counters they feed, in perfdata order.
constexpr std::array<std::pair<char, const char*>, 11> WORKERS = {{
    {'C', "workers_closing"},
    {'D', "workers_dns"},
    {'G', "workers_finishing"},
    {'.', "workers_free"},
    {'I', "workers_idle"},
    {'K', "workers_keepalive"},
    {'L', "workers_logging"},
    {'R', "workers_reading"},
    {'W', "workers_replying"},
    {'S', "workers_starting"},
    {'_', "workers_waiting"},
}};

// Values of the page shown as they are, each when the page has it.
constexpr std::array<const char*, 11> OPTIONAL_PERFDATA = {
    "ConnsAsyncClosing", "ConnsAsyncKeepAlive", "ConnsAsyncWriting", "ConnsTotal",
    "Load1", "Load5", "Load15", "ParentServerConfigGeneration",
    "ParentServerMPMGeneration", "Processes", "Stopping"};

// The members are bound to command line options by address in parse_args, so their initial values
// are what holds when an option is not given.
struct Options {
    lib::api::Connection page{.ALWAYS_OK = DEFAULT_ALWAYS_OK,
                              .INSECURE = DEFAULT_INSECURE,
                              .NO_PROXY = DEFAULT_NO_PROXY,
                              .TIMEOUT = DEFAULT_TIMEOUT,
                              .URL = DEFAULT_URL};
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

// The parser writes through pointers into o, so o has to stay in place until parse() has run.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::page::add_options(parser, o.page, "Apache status handler URL, without \"?auto\"");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the busy workers, in percent. Default: >= {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the busy workers, in percent. Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The whole number a text stands for (blanks around it allowed); `name`
// says whose it is when it is none.
long long whole(std::string_view name, std::string_view text) {
    // " 19 " gives 19, while "1.5" and "many" are refused. The name goes through printable like
    // the text, since it can be a cache key that contains the URL.
    if (auto value = base::to_integer<long long>(lib::txt::strip(text))) return *value;
    throw std::invalid_argument(fmt::format("\"{}\" is not a whole number: \"{}\"", lib::txt::printable(name),
                                            lib::txt::printable(text)));
}

// The status record: every "key: value" line of the page, the values as text
// except "Total Accesses" (a whole number), "Total kBytes" (kept as bytes
// under "Total Bytes") and "Total Duration" (milliseconds, kept as seconds).
// A line without ": " names the server, unless it opens the TLS session
// cache block.
json parse_status(std::string_view page) {
    // Preset so that the name can be read later even when no line of the page supplies one.
    json status = {{"ServerName", "N/A"}};
    for (std::string_view line : lib::txt::split_lines(lib::txt::strip(page))) {
        if (line.find(": ") == std::string_view::npos) {
            // A later line without ": " overwrites an earlier one, so the last of them gives the
            // name.
            if (line != "TLSSessionCacheStatus") status["ServerName"] = line;
            continue;
        }
        const auto parts = lib::txt::split(line, ": ");
        // "Load1: 0.52: 0.50" splits into three parts and is refused as a whole, rather than cut
        // to its first value.
        if (parts.size() != 2) {
            // Thrown and caught on the spot so that base::cu is called while an exception is being
            // handled: the output then shows the exception's type and text below the general
            // message.
            try {
                throw std::invalid_argument(
                    fmt::format("the line \"{}\" holds more than one \": \"", lib::txt::printable(line)));
            } catch (const std::invalid_argument&) {
                base::cu(MALFORMED);
            }
        }
        const std::string key(parts[0]);
        const std::string_view value = parts[1];
        if (key == "Total Accesses") {
            status[key] = whole(key, value);
        } else if (key == "Total kBytes") {
            long long bytes = 0;
            // The largest count that fits is 9007199254740991, as 2^53 times 1024 is already 2^63,
            // one more than a long long holds.
            if (__builtin_mul_overflow(whole(key, value), 1024LL, &bytes))
                throw std::out_of_range(
                    fmt::format("\"{}\" is too large: \"{}\"", key, lib::txt::printable(value)));
            // Stored under another name than the page uses, which is why need() and whole() take a
            // page_key for their messages.
            status["Total Bytes"] = bytes;
        } else if (key == "Total Duration") {
            try {
                status[key] = base::to_float(value) / 1000;
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument(
                    fmt::format("\"{}\" is not a number: \"{}\"", key, lib::txt::printable(value)));
            }
        } else {
            // Kept exactly as the page writes it, so a CPULoad of ".075" reaches the perfdata
            // without being reformatted.
            status[key] = value;
        }
    }
    return status;
}

// The value under `key`; a failure naming the page's key when it is missing.
const json& need(const json& status, const char* key, const char* page_key = nullptr) {
    // The reference points into status, so the record has to outlive its use.
    if (const auto* value = lib::jsonpath::find(status, key)) return *value;
    throw lib::jsonpath::Missing(fmt::format("missing \"{}\" in the answer", page_key ? page_key : key));
}

std::string text(const json& status, const char* key) { return lib::txt::json2str(need(status, key)); }

// Reads both forms parse_status leaves behind: "Total Accesses" and "Total Bytes" are integers
// already, whereas "BusyWorkers" is still text and is converted by the overload above, with its
// error message.
long long whole(const json& status, const char* key, const char* page_key = nullptr) {
    const json& value = need(status, key, page_key);
    if (value.is_number_integer()) return value.get<long long>();
    return whole(key, value.get<std::string>());
}

// The cache's part of a run: the values of the previous run are read and the
// current ones stored in their place, all keys of one step at once. A cache
// that cannot be used gives no previous values and leaves its error in
// note, which the run's message then shows.
class History {
public:
    explicit History(std::string url) : prefix_("webserver-scoreboard-" + std::move(url) + "-") {}

    // Returns one entry per name in current, in the same order; an entry is empty when nothing was
    // stored under that name yet. Reading is finished before writing starts, so a failed read
    // leaves the stored values as they were.
    std::vector<std::optional<std::string>> swap(
        const std::vector<std::pair<const char*, base::Value>>& current) {
        // As long as current, so callers can index the result without asking whether the cache
        // worked.
        const std::vector<std::optional<std::string>> none(current.size());
        auto conn = lib::cache::open("", CACHE_FILENAME);
        // The comma operator records the note first and then returns none.
        if (!conn.ok) return note("read", conn.error), none;
        std::vector<std::optional<std::string>> previous;
        for (const auto& [name, value] : current) {
            auto stored = lib::cache::read(conn.value, prefix_ + name);
            if (!stored.ok) return note("read", stored.error), none;
            previous.push_back(std::move(stored.value));
        }
        for (const auto& [name, value] : current) {
            auto written = lib::cache::write(conn.value, prefix_ + name, value);
            // The values already read are still good for this run. Returning before the commit
            // leaves the stored set as it was, so old and new values are not mixed.
            if (!written.ok) return note("write", written.error), previous;
        }
        auto committed = lib::db_sqlite::commit(conn.value);
        if (!committed.ok) note("write", committed.error);
        return previous;
    }

    // The message with the note on the cache behind its first line.
    [[nodiscard]] std::string with_note(std::string message) const {
        // Without a line break find() gives npos, and min() turns that into the end of the
        // message. In the full output the note lands before the blank line above the table.
        if (note_.empty()) return message;
        return message.insert(std::min(message.find('\n'), message.size()), " " + note_);
    }

    [[nodiscard]] const std::string& prefix() const { return prefix_; }

private:
    void note(std::string_view what, std::string_view error) {
        // The first error wins: a run can call swap() twice, and a second failure does not replace
        // the note of the first.
        if (note_.empty()) note_ = fmt::format("Cannot {} the cache: {}", what, lib::txt::printable(error));
    }

    std::string prefix_;
    std::string note_;
};

// Works in stages, each of which can end the run: the workers, then the traffic, then the request
// time and the table. base::oao and base::cu do not come back, and neither do finish and wait,
// which end in base::oao. The code after such a call relies on this, for instance when it
// dereferences the previous values.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);

    const std::string page = lib::api::page::text(args.page, "?auto");
    // Applies to fetched pages. A page given with --test goes on to the parser, where a missing
    // scoreboard is reported by its key.
    if (!args.page.TEST && page.find("Scoreboard: ") == std::string::npos) base::cu(MALFORMED);
    const json status = parse_status(page);

    // The workers, judged before anything else: every way out carries their state.
    const std::string scoreboard = text(status, "Scoreboard");
    // Counts characters rather than bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // left out, so a two-byte character counts as one slot.
    const long long total = std::count_if(scoreboard.begin(), scoreboard.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    // An empty scoreboard would otherwise make the share below a division by zero.
    if (total == 0) base::cu(MALFORMED);
    // A letter that is not in WORKERS adds to total but to none of these counters.
    std::array<long long, WORKERS.size()> counts{};
    for (std::size_t i = 0; i < WORKERS.size(); ++i)
        counts[i] = static_cast<long long>(std::count(scoreboard.begin(), scoreboard.end(), WORKERS[i].first));
    // Positions 2 and 3 are 'G' and '.' in WORKERS; reordering that table means changing both
    // indexes.
    const long long finishing = counts[2];
    const long long free = counts[3];
    // Busy and idle come from the page's own counters, the total from the scoreboard, which
    // includes free slots: 6 busy, 10 idle and 4 free make 6 of 20, or 30.0 %.
    const long long busy = whole(status, "BusyWorkers");
    const long long idle = whole(status, "IdleWorkers");
    // Rounded before it is judged, so the state always agrees with the number shown: 94.96 counts
    // as 95.0 and meets a threshold of 95.
    const double percent = base::round1(static_cast<double>(busy) / static_cast<double>(total) * 100);
    const int state = base::get_state(percent, args.WARN, args.CRIT, "ge");
    const std::string marker = base::state2str(state, true, " ");

    std::string perfdata = base::get_perfdata("WorkerUsagePercentage", percent, "%", args.WARN, args.CRIT, 0, 100) +
                           base::get_perfdata("BusyWorkers", busy, {}, {}, {}, 0) +
                           base::get_perfdata("IdleWorkers", idle, {}, {}, {}, 0) +
                           base::get_perfdata("TotalWorkers", total, {}, {}, {}, 0);
    for (std::size_t i = 0; i < WORKERS.size(); ++i)
        perfdata += base::get_perfdata(WORKERS[i].second, counts[i], {}, {}, {}, 0, total);

    const std::string workers = fmt::format("{}/{} workers busy ({}%{}; {} \"G\"), {} idle, {} free", busy,
                                            total, base::num2str(percent), marker, finishing, idle, free);
    // Without an uptime there is no interval to compute, so the run ends here, before the cache is
    // opened.
    if (!status.contains("Uptime")) base::oao(workers, state, perfdata, args.page.ALWAYS_OK);

    History history(args.page.URL);
    auto finish = [&](const std::string& message, const std::string& data) {
        base::oao(history.with_note(message), state, data, args.page.ALWAYS_OK);
    };
    // Until the previous values are there, the workers alone.
    const std::string worker_perfdata = perfdata;
    auto wait = [&](int step) { finish(fmt::format("Waiting for more data ({}).", step), worker_perfdata); };

    // The text itself is stored and shown; the number made from it serves the arithmetic.
    const std::string uptime_text = text(status, "Uptime");
    const long long uptime = whole("Uptime", uptime_text);
    long long accesses = whole(status, "Total Accesses");
    long long bytes = whole(status, "Total Bytes", "Total kBytes");
    // The new values replace the old ones before the checks below. A run that has to wait
    // therefore still sets the base for the next one, and a server restart costs a single waiting
    // run.
    const auto previous = history.swap({{"uptime", uptime_text}, {"total-accesses", accesses}, {"total-bytes", bytes}});
    if (!previous[0] || !previous[1] || !previous[2]) wait(1);
    const long long interval = uptime - whole(history.prefix() + "uptime", *previous[0]);
    accesses -= whole(history.prefix() + "total-accesses", *previous[1]);
    bytes -= whole(history.prefix() + "total-bytes", *previous[2]);
    // A restart makes the interval negative, for example 30 - 1000 = -970, and two runs within one
    // second make it 0. Zero bytes are accepted, since the page counts whole kBytes and small
    // requests may not move that counter.
    if (interval <= 0 || accesses <= 0 || bytes < 0) wait(2);

    // From here on accesses and bytes are differences since the previous run, while uptime is
    // still the time since the server started.
    perfdata += base::get_perfdata("Accesses", accesses, {}, {}, {}, 0) +
                base::get_perfdata("Bytes", bytes, "B", {}, {}, 0);
    if (status.contains("CPULoad")) perfdata += base::get_perfdata("CPULoad", text(status, "CPULoad"), {}, {}, {}, 0);
    perfdata += base::get_perfdata("Uptime", uptime_text, "s", {}, {}, 0);

    const std::string traffic = fmt::format("{}; {} accesses, {} traffic; Up {}", workers,
                                            lib::human::number2human(static_cast<double>(accesses)),
                                            lib::human::bytes2human(static_cast<double>(bytes)),
                                            lib::human::seconds2human(static_cast<double>(uptime)));
    // A page without request times gets the traffic line as its final result, with no table.
    if (!status.contains("Total Duration")) finish(traffic, perfdata);

    const double duration_total = need(status, "Total Duration").get<double>();
    // Reached only once the first three values have a usable predecessor. This is why the full
    // output takes three runs: the first stores the counters, the second the request time, the
    // third compares both.
    const auto previous_duration = history.swap({{"total-duration", duration_total}});
    if (!previous_duration[0]) wait(3);
    double duration;
    try {
        duration = duration_total - base::to_float(*previous_duration[0]);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("\"{}total-duration\" is not a number: \"{}\"",
                                                lib::txt::printable(history.prefix()),
                                                lib::txt::printable(*previous_duration[0])));
    }
    // Written as a negation so that a NaN waits as well.
    if (!(duration > 0)) wait(4);

    // The order of the list is the order in the output, and a key the page lacks is skipped.
    for (const char* key : OPTIONAL_PERFDATA)
        if (status.contains(key)) perfdata += base::get_perfdata(key, text(status, key), {}, {}, {}, 0);
    perfdata += base::get_perfdata("Total Duration", duration, "s", {}, {}, 0);

    base::TableRows rows;
    auto row = [&rows](std::string_view key, const std::string& value) {
        rows.push_back({{"key", key}, {"value", value}});
    };
    // For values a page may lack. Rows added through row(text(...)) are required instead: without
    // "CurrentTime", say, text() throws and the run ends with that error.
    auto row_if = [&](std::string_view key, const char* status_key) {
        if (status.contains(status_key)) row(key, text(status, status_key));
    };
    row("Current Time", text(status, "CurrentTime"));
    row("Restart Time", text(status, "RestartTime"));
    row("Check Interval", lib::human::seconds2human(static_cast<double>(interval)));
    row("Uptime", lib::human::seconds2human(static_cast<double>(uptime)));
    row_if("Connections", "ConnsTotal");
    row_if("  Async Writing", "ConnsAsyncWriting");
    row_if("  Async KeepAlive", "ConnsAsyncKeepAlive");
    row_if("  Async Closing", "ConnsAsyncClosing");
    row("Requests", lib::human::number2human(static_cast<double>(accesses)));
    row("Bytes", lib::human::bytes2human(static_cast<double>(bytes)));
    row("Request Duration", lib::human::seconds2human(duration));
    row_if("Load1", "Load1");
    row_if("Load5", "Load5");
    row_if("Load15", "Load15");
    row_if("Processes", "Processes");
    row_if("  Stopping", "Stopping");
    row("Workers Total", base::num2str(total));
    row("  Busy", base::num2str(busy));
    row("  Idle", base::num2str(idle));
    // Repeats the marker of the summary line, so the table shows which value caused the state.
    row("  Usage (%)", base::num2str(percent) + marker);
    row_if("Parent Server ConfigGeneration", "ParentServerConfigGeneration");
    row_if("Parent Server MPMGeneration", "ParentServerMPMGeneration");
    row("Server Name", text(status, "ServerName"));
    row("Server MPM", text(status, "ServerMPM"));
    row("Server Version", text(status, "ServerVersion"));
    row("Server Built", text(status, "Server Built"));

    // The name comes from the page and is printed in the headline, so its control characters are
    // made visible first.
    finish(fmt::format("{}: {}\n\n{}", lib::txt::printable(text(status, "ServerName")), traffic,
                       base::get_table(rows, {"key", "value"}, {"Key", "Value"}, false)),
           perfdata);
}

}  // namespace

// Exceptions that leave main_ are turned into an UNKNOWN result showing their type and text.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
