// kvstore-info: reads a Redis server's INFO output and its memory doctor
// through redis-cli, judges memory use, reports keyspaces, evictions and the
// hit rate, and checks the kernel settings of the local host Redis depends on.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Checks a Redis server through redis-cli: memory use against maxmemory (or the host's memory), "
    "keyspaces, evictions, the hit rate, the memory doctor's findings and the kernel settings Redis "
    "depends on.";

constexpr const char* DEFAULT_HOSTNAME = "127.0.0.1";
constexpr long long DEFAULT_PORT = 6379;
// The critical threshold has no such default: unless --critical is given, memory use can at most
// warn.
constexpr long long DEFAULT_WARN = 90;

constexpr const char* OVERCOMMIT_FILE = "/proc/sys/vm/overcommit_memory";
constexpr const char* THP_FILE = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr const char* SOMAXCONN_FILE = "/proc/sys/net/core/somaxconn";
constexpr const char* SYN_BACKLOG_FILE = "/proc/sys/net/ipv4/tcp_max_syn_backlog";

// Redis's memory doctor greets with the first of these when it finds
// nothing and opens its report with the second otherwise.
constexpr const char* DOCTOR_NO_ISSUES =
    "Hi Sam, I can't find any memory issue in your instance. I can only account for what occurs on this base.";
// Matched as a prefix both in doctor_state and in main_, so the two agree on what counts as a
// report of issues.
constexpr const char* DOCTOR_ISSUES = "Sam, I detected a few issues";

// The values in force after the command line has been read. The optional members tell "not given"
// from any value: no CRIT means no critical threshold, SOCKET replaces host and port, and TEST
// replaces the calls of redis-cli.
struct Options {
    bool ALWAYS_OK = false;
    std::optional<long long> CRIT;
    std::string HOSTNAME = DEFAULT_HOSTNAME;
    bool IGNORE_MAXMEMORY0 = false;
    bool IGNORE_OVERCOMMIT = false;
    bool IGNORE_SOMAXCONN = false;
    bool IGNORE_SYNCPARTIALERR = false;
    bool IGNORE_THP = false;
    std::optional<std::string> PASSWORD;
    long long PORT = DEFAULT_PORT;
    std::optional<std::string> SOCKET;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    // The parser writes through the pointers below, so an option that is not given leaves the
    // default from Options in place.
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the CRIT threshold for the memory use as a percentage. Default: none");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  fmt::format("Redis server hostname. Default: {}", DEFAULT_HOSTNAME));
    parser.flag({"--ignore-maxmemory0"}, &o.IGNORE_MAXMEMORY0, "Don't warn about redis' maxmemory=0.");
    parser.flag({"--ignore-overcommit"}, &o.IGNORE_OVERCOMMIT, "Don't warn about vm.overcommit_memory<>1.");
    parser.flag({"--ignore-somaxconn"}, &o.IGNORE_SOMAXCONN,
                "Don't warn about net.core.somaxconn < net.ipv4.tcp_max_syn_backlog.");
    parser.flag({"--ignore-sync-partial-err"}, &o.IGNORE_SYNCPARTIALERR, "Don't warn about partial sync errors.");
    parser.flag({"--ignore-thp"}, &o.IGNORE_THP, "Don't warn about transparent huge page setting.");
    parser.option({"-p", "--password"}, &o.PASSWORD, "Password to use when connecting to the Redis server.");
    parser.option({"--port"}, &o.PORT, fmt::format("Redis server port. Default: {}", DEFAULT_PORT));
    parser.option({"--socket"}, &o.SOCKET, "Redis server socket (overrides hostname and port).");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the memory use as a percentage. Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The fields of the INFO output: numbers as floating-point numbers, the
// rest as text, in the order of the output.
class Info {
public:
    // Fills fields_ and order_ in one pass over the output. Each line is judged alone, so one that
    // does not fit is passed over without harm to the others.
    explicit Info(std::string_view output) {
        for (const auto line : lib::txt::split(output, "\n")) {
            const auto parts = lib::txt::split(line, ":");
            // Only lines with exactly one colon are fields. This drops blank lines and headings
            // such as "# Server", and also a line whose value has a colon of its own.
            if (parts.size() != 2) continue;
            const std::string key(parts[0]);
            // INFO ends its lines with CRLF, so splitting at "\n" leaves a carriage return that
            // has to go before the value is read as a number.
            const std::string value(lib::txt::strip(parts[1]));
            // A repeated key keeps its first position but takes the last value. As order_ holds
            // each key once, main_ cannot count a database twice.
            if (!fields_.contains(key)) order_.push_back(key);
            // Whatever does not parse as a number is kept as text: "1024" becomes 1024.0, while
            // "7.0.1" or "keys=1,expires=0,avg_ttl=0" stays as it is.
            try {
                fields_[key] = lib::base::Value(lib::base::to_float(value));
            } catch (const std::invalid_argument&) {
                fields_[key] = lib::base::Value(value);
            }
        }
    }
    [[nodiscard]] bool has(const std::string& key) const { return fields_.contains(key); }
    // The field; a missing one ends the run UNKNOWN through the catch-all.
    [[nodiscard]] const lib::base::Value& operator[](const std::string& key) const {
        // The map's own operator[] would insert an empty entry for a missing key and cannot be
        // used on a const object, hence the search.
        const auto it = fields_.find(key);
        if (it == fields_.end()) throw std::runtime_error(fmt::format("INFO has no field \"{}\"", key));
        return it->second;
    }
    // For fields that are calculated with: besides a missing field, one that holds text is an
    // error too, so it cannot slip into a result as some number.
    [[nodiscard]] double number(const std::string& key) const {
        const auto& value = (*this)[key];
        if (value.is_text())
            throw std::runtime_error(
                fmt::format("INFO field \"{}\" is no number: {}", key, lib::txt::printable(value.text())));
        return value.to_double();
    }
    // Returns a reference into this object, so the Info has to outlive any loop over it.
    [[nodiscard]] const std::vector<std::string>& order() const { return order_; }

private:
    // The map sorts by name and would put db10 before db2; order_ keeps the sequence in which the
    // server listed them.
    std::map<std::string, lib::base::Value> fields_;
    std::vector<std::string> order_;
};

// The figures of one database, filled only when all three could be read.
struct Keyspace {
    std::string name;
    long long keys = 0;
    long long expires = 0;
    double avg_ttl = 0;  // milliseconds
};

// A database line "keys=1,expires=0,avg_ttl=0": read as key=value items, of
// which the three known ones must be there as numbers; further items (newer
// servers add some) are passed over.
std::optional<Keyspace> parse_keyspace(const std::string& name, std::string_view line) {
    // Empty until the item has been read, which keeps a missing item apart from one whose value is
    // 0.
    std::optional<long long> keys, expires;
    std::optional<double> avg_ttl;
    for (const auto item : lib::txt::split(line, ",")) {
        const auto eq = item.find('=');
        // One item without "=" rejects the whole line, not just that item.
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = item.substr(0, eq), value = item.substr(eq + 1);
        // A value that is no whole number leaves the optional empty, so the check after the loop
        // rejects the line just as if the item were missing.
        if (key == "keys") keys = lib::base::to_integer<long long>(value);
        else if (key == "expires") expires = lib::base::to_integer<long long>(value);
        else if (key == "avg_ttl") {
            // Read as a whole number first, so "1.5" is refused, then kept as a double because
            // main_ divides it by 1000 and needs the fraction.
            const auto whole = lib::base::to_integer<long long>(value);
            if (whole) avg_ttl = static_cast<double>(*whole);
        }
    }
    // Tests for presence, not for the value: a database with expires=0 and avg_ttl=0 is accepted.
    if (!keys || !expires || !avg_ttl) return std::nullopt;
    return Keyspace{name, *keys, *expires, *avg_ttl};
}

// Runs one Redis command and returns its result. Failures are dealt with here, so callers go
// straight to the output.
lib::shell::CommandResult redis_cli(const Options& args, const std::vector<std::string>& command) {
    std::vector<std::string> argv{"redis-cli"};
    if (args.SOCKET) argv.insert(argv.end(), {"-s", *args.SOCKET});
    else argv.insert(argv.end(), {"-h", args.HOSTNAME, "-p", std::to_string(args.PORT)});
    // The command has to follow the connection options, since redis-cli takes everything after the
    // first word that is no option as part of the command.
    argv.insert(argv.end(), command.begin(), command.end());
    lib::shell::ExecOptions options;
    // redis-cli reads the password from this variable, so it does not appear among the arguments
    // that a process listing shows.
    if (args.PASSWORD) options.env = {{"REDISCLI_AUTH", *args.PASSWORD}};
    auto result = lib::base::coe(lib::shell::shell_exec(argv, options));
    // Any output on stderr ends the run, even if redis-cli exits with 0. Looking at it before the
    // exit status lets the tool's own message be the one reported.
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
    lib::tool_answer::end_if_failed("redis-cli", result);
    return result;
}

// Reads a kernel setting that consists of a single number; the line end is stripped first, so
// "4096\n" gives 4096.
long long read_number(const char* file) {
    const std::string text = lib::base::coe(lib::disk::read_file(file));
    const auto number = lib::base::to_integer<long long>(lib::txt::strip(text));
    // The dereference below depends on cu not returning.
    if (!number) lib::base::cu(fmt::format("{} holds no whole number: {}", file, lib::txt::printable(text)));
    return *number;
}

// A finding the user may silence: its text, then the WARN marker and state
// unless silenced.
void finding(std::string& msg, int& state, std::string_view text, bool ignore) {
    // The text is shown even when the finding is silenced; ignore suppresses only the marker and
    // the change of state.
    msg += text;
    if (!ignore) {
        msg += lib::base::state2str(lib::base::STATE_WARN, true, " ");
        // Taking the worst of both keeps a CRIT that an earlier check has set.
        state = lib::base::get_worst(state, lib::base::STATE_WARN);
    }
    // Each part of the message ends with this separator, and main_ counts on it when it cuts off
    // the last two characters.
    msg += ", ";
}

// The state of the memory doctor's report: WARN for a report of issues,
// unless the issues are only peak memory or a high RSS explained by the
// peak or by jemalloc.
int doctor_state(std::string_view text) {
    // Everything that does not open like a report of issues is OK, including the greeting main_
    // uses when the doctor was not asked.
    if (!text.starts_with(DOCTOR_ISSUES)) return lib::base::STATE_OK;
    // Each issue in the report starts with " * ", so counting these marks gives the number of
    // issues.
    std::size_t bullets = 0;
    for (auto pos = text.find(" * "); pos != std::string_view::npos; pos = text.find(" * ", pos + 1)) ++bullets;
    const bool peak = text.find(" * Peak memory: ") != std::string_view::npos;
    // Peak memory is excused here only as the sole issue; with a second bullet the decision falls
    // to the checks below.
    if (peak && bullets == 1) return lib::base::STATE_OK;
    if (text.find(" * High total RSS: ") != std::string_view::npos &&
        (peak || text.find("The currently used allocator is \"jemalloc") != std::string_view::npos))
        return lib::base::STATE_OK;
    return lib::base::STATE_WARN;
}

// Gets the INFO output, then the doctor's report, and builds message, state and performance data
// side by side. Each check may only worsen the state, and the single result is printed at the end.
// A field that is missing or no number throws and ends the run before anything is printed.
void main_(int argc, char** argv) {
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    using lib::human::number2human;
    const Options args = parse_args(argc, argv);

    std::string output;
    // With --test the stored output takes the place of redis-cli, and the doctor is not asked
    // further down either.
    if (args.TEST) output = lib::canned::output(*args.TEST).out;
    else output = redis_cli(args, {"info", "default"}).out;
    // Has to come before the next check, which would otherwise take empty output for a message
    // from the server and report it as a warning.
    if (lib::txt::strip(output).empty()) lib::tool_answer::end_unrecognised("redis-cli", output);
    // INFO starts with this heading. Anything else, such as an error reply that redis-cli prints
    // on stdout, is shown as it came instead of being parsed.
    if (!output.starts_with("# Server")) lib::base::oao(lib::txt::printable(lib::txt::strip(output)), lib::base::STATE_WARN);

    const Info info(output);
    // Stands in when there is no report, and because it does not start like a report of issues,
    // the doctor's part of the message is left out.
    std::string doctor = DOCTOR_NO_ISSUES;
    if (!args.TEST) {
        const std::string text(lib::txt::strip(redis_cli(args, {"memory", "doctor"}).out));
        // A server that does not know the command answers with an "ERR " reply. That counts as no
        // finding, so the other checks still work there.
        if (!text.starts_with("ERR ")) doctor = text;
    }

    int state = lib::base::STATE_OK;
    std::string msg = fmt::format("Redis v{}, {} mode ", lib::txt::printable(info["redis_version"].text()),
                                  lib::txt::printable(info["redis_mode"].text()));
    // With a socket, host and port were not used for the connection, so they are not shown.
    if (args.SOCKET) msg += "connected via socket, ";
    else
        msg += fmt::format("on {}:{}, ", lib::txt::printable(args.HOSTNAME),
                           static_cast<long long>(info.number("tcp_port")));
    msg += fmt::format("{}, up {}, ", lib::txt::printable(info["config_file"].text()),
                       lib::human::seconds2human(info.number("uptime_in_seconds")));

    const double used = info.number("used_memory");
    const double maxmemory = info.number("maxmemory");
    // In Redis a maxmemory of 0 means no limit, so use is then measured against the memory of the
    // server's host.
    const double limit = maxmemory != 0 ? maxmemory : info.number("total_system_memory");
    // Rounding comes before the comparison, so text and state agree: 89.96% is shown as 90.0% and
    // does reach a threshold of 90.
    const double mem_use = lib::base::round1(lib::base::percent(used, limit));
    // Without a limit of either kind there is nothing to measure against, and the run ends instead
    // of showing a meaningless percentage.
    if (maxmemory == 0 && limit == 0) throw std::runtime_error("INFO field \"total_system_memory\" is 0");
    if (maxmemory == 0) finding(msg, state, "unlimited memory usage enabled", args.IGNORE_MAXMEMORY0);
    // An option that was not given becomes an empty value here, which both the state and the
    // performance data take as "no critical threshold".
    const lib::base::Value crit = args.CRIT;
    const int mem_state = lib::base::get_state(mem_use, args.WARN, crit, "ge");
    state = lib::base::get_worst(state, mem_state);
    // The marker follows the percentage directly, so it is clear which figure caused it. A server
    // that does not send maxmemory_policy gets "N/A" instead of ending the run.
    msg += fmt::format("{}% memory usage{} ({}/{}, {} peak, {} RSS), maxmemory-policy={}, ",
                       lib::base::num2str(mem_use), lib::base::state2str(mem_state, true, " "), bytes2human(used),
                       bytes2human(limit), bytes2human(info.number("used_memory_peak")),
                       bytes2human(info.number("used_memory_rss")),
                       info.has("maxmemory_policy") ? lib::txt::printable(info["maxmemory_policy"].text())
                                                    : std::string("N/A"));

    std::string perfdata;
    std::vector<std::string> names;
    long long key_count = 0;
    // Databases are recognised by their value, not their name. A line that starts with "keys=" but
    // cannot be read fully is left out of the names, the sum and the performance data alike.
    for (const auto& name : info.order()) {
        const auto& value = info[name];
        if (!value.is_text() || !value.text().starts_with("keys=")) continue;
        const auto keyspace = parse_keyspace(name, value.text());
        if (!keyspace) continue;
        names.push_back(name);
        key_count += keyspace->keys;
        perfdata += get_perfdata(fmt::format("keyspace_{}_keys", name), keyspace->keys, {}, {}, {}, 0);
        perfdata += get_perfdata(fmt::format("keyspace_{}_expires", name), keyspace->expires, {}, {}, {}, 0);
        // The server gives milliseconds, the performance data seconds: 1500 becomes 1.5.
        perfdata += get_perfdata(fmt::format("keyspace_{}_avg_ttl", name), keyspace->avg_ttl / 1000, "s", {}, {}, 0);
    }
    // INFO lists only databases that hold keys, so an empty server gets neither this text nor the
    // two totals.
    if (!names.empty()) {
        const auto count = static_cast<long long>(names.size());
        msg += fmt::format("{} {} ({}) with {} keys, ", count, lib::txt::pluralize("DB", count),
                           lib::txt::printable(fmt::format("{}", fmt::join(names, " "))), key_count);
        perfdata += get_perfdata("db_count", count, {}, {}, {}, 0);
        perfdata += get_perfdata("key_count", key_count, {}, {}, {}, 0);
    }

    const double hits = info.number("keyspace_hits"), misses = info.number("keyspace_misses");
    // The share of successful lookups: 90 hits and 10 misses give 90.0%. Before the first lookup
    // both are 0, and percent is called with a total of 0.
    const double hit_rate = lib::base::round1(lib::base::percent(hits, hits + misses));
    const double evicted = info.number("evicted_keys"), expired = info.number("expired_keys");
    msg += fmt::format("{} evicted {}, {} expired {}, hit rate {}% ({} hits, {} misses), ", number2human(evicted),
                       lib::txt::pluralize("key", evicted), number2human(expired),
                       lib::txt::pluralize("key", expired), lib::base::num2str(hit_rate), number2human(hits),
                       number2human(misses));

    // From here to the somaxconn check the settings come from the machine the plugin runs on,
    // whatever --hostname says, and they are read with --test too.
    if (read_number(OVERCOMMIT_FILE) != 1)
        finding(msg, state, "vm.overcommit_memory is not set to 1", args.IGNORE_OVERCOMMIT);
    // The kernel lists all choices and puts the active one in brackets, as in "always [madvise]
    // never", so the brackets have to be part of the search.
    if (lib::base::coe(lib::disk::read_file(THP_FILE)).find("[always]") != std::string::npos)
        finding(msg, state, "kernel transparent_hugepage is not set to \"madvise\" or \"never\"", args.IGNORE_THP);
    const long long somaxconn = read_number(SOMAXCONN_FILE), backlog = read_number(SYN_BACKLOG_FILE);
    // Equal values are fine: 128 against 512 is a finding, 512 against 512 is not. A somaxconn of
    // 0 is left out of the comparison.
    if (somaxconn > 0 && somaxconn < backlog)
        finding(msg, state,
                fmt::format("net.core.somaxconn ({}) is lower than net.ipv4.tcp_max_syn_backlog ({})", somaxconn,
                            backlog),
                args.IGNORE_SOMAXCONN);
    // A count from INFO, so a single refused resync keeps warning until the server's statistics
    // start again from 0.
    const double partial_err = info.number("sync_partial_err");
    if (partial_err > 0)
        finding(msg, state, fmt::format("{} denied partial resync requests", lib::base::num2str(partial_err)),
                args.IGNORE_SYNCPARTIALERR);

    if (doctor.starts_with(DOCTOR_ISSUES)) {
        const int doctor_finding = doctor_state(doctor);
        // The separator at the end is swapped for ". " so that the report begins a new sentence. A
        // new ", " follows it, as the final cut expects one.
        msg = msg.substr(0, msg.size() - 2) + ". " + lib::txt::printable(doctor) +
              lib::base::state2str(doctor_finding, true, " ") + ", ";
        state = lib::base::get_worst(state, doctor_finding);
    }

    // Adds one INFO field to the performance data without thresholds. It reads through number(),
    // so each field named below has to be in the output, or the run ends without a result.
    const auto item = [&](std::string_view label, const std::string& field, std::string_view unit = {},
                          const lib::base::Value& min = 0) {
        perfdata += get_perfdata(label, info.number(field), unit, {}, {}, min);
    };
    // Uses the same rounded percentage and thresholds as the state above, so a graph shows what
    // was judged.
    perfdata += get_perfdata("mem_usage", mem_use, "%", args.WARN, crit, 0, 100);
    perfdata += get_perfdata("keyspace_hit_rate", hit_rate, "%", {}, {}, 0, 100);
    item("clients_blocked_clients", "blocked_clients");
    item("clients_connected_clients", "connected_clients");
    item("cpu_used_cpu_sys", "used_cpu_sys");
    item("cpu_used_cpu_sys_children", "used_cpu_sys_children");
    item("cpu_used_cpu_user", "used_cpu_user");
    item("cpu_used_cpu_user_children", "used_cpu_user_children");
    item("memory_maxmemory", "maxmemory", "B");
    item("memory_mem_fragmentation_ratio", "mem_fragmentation_ratio");
    // May be missing, and is then given as 0, but only if maxmemory is set; otherwise it was
    // already needed as the limit above.
    perfdata += get_perfdata("memory_total_system_memory",
                             info.has("total_system_memory") ? info.number("total_system_memory") : 0.0, "B", {},
                             {}, 0);
    item("memory_used_memory", "used_memory", "B");
    item("memory_used_memory_lua", "used_memory_lua", "B");
    item("memory_used_memory_rss", "used_memory_rss", "B");
    // Redis reports -1 while no rewrite is running, so the lower bound is -1 instead of the usual
    // 0.
    item("persistance_aof_current_rewrite_time_sec", "aof_current_rewrite_time_sec", "s", -1);
    item("persistance_aof_rewrite_in_progress", "aof_rewrite_in_progress");
    item("persistance_aof_rewrite_scheduled", "aof_rewrite_scheduled");
    item("persistance_loading", "loading");
    item("persistance_rdb_bgsave_in_progress", "rdb_bgsave_in_progress");
    item("persistance_rdb_changes_since_last_save", "rdb_changes_since_last_save");
    // As with the rewrite time, -1 means that no background save is running.
    item("persistance_rdb_current_bgsave_time_sec", "rdb_current_bgsave_time_sec", "s", -1);
    item("replication_connected_slaves", "connected_slaves");
    item("replication_repl_backlog_histlen", "repl_backlog_histlen", "B");
    item("replication_repl_backlog_size", "repl_backlog_size", "B");
    item("server_uptime_in_seconds", "uptime_in_seconds", "s");
    // The unit "c" marks a counter that keeps growing, from which graphing tools work out a rate;
    // fields without it are plain current values.
    item("stats_evicted_keys", "evicted_keys", "c");
    item("stats_expired_keys", "expired_keys", "c");
    // The instantaneous rates are in KiB per second.
    perfdata += get_perfdata("stats_instantaneous_input",
                             static_cast<long long>(info.number("instantaneous_input_kbps") * 1024), "B", {}, {}, 0);
    item("stats_instantaneous_ops_per_sec", "instantaneous_ops_per_sec");
    perfdata += get_perfdata("stats_instantaneous_output",
                             static_cast<long long>(info.number("instantaneous_output_kbps") * 1024), "B", {}, {},
                             0);
    item("stats_keyspace_hits", "keyspace_hits", "c");
    item("stats_keyspace_misses", "keyspace_misses", "c");
    item("stats_latest_fork_usec", "latest_fork_usec", "us");
    item("stats_migrate_cached_sockets", "migrate_cached_sockets");
    item("stats_pubsub_channels", "pubsub_channels");
    item("stats_pubsub_patterns", "pubsub_patterns");
    item("stats_rejected_connections", "rejected_connections");
    item("stats_sync_full", "sync_full");
    item("stats_sync_partial_err", "sync_partial_err");
    item("stats_sync_partial_ok", "sync_partial_ok");
    item("stats_total_commands_processed", "total_commands_processed", "c");
    item("stats_total_connections_received", "total_connections_received", "c");
    item("stats_total_net_input_bytes", "total_net_input_bytes", "c");
    item("stats_total_net_output_bytes", "total_net_output_bytes", "c");

    // Cuts the ", " left by the last part. Text added to the message before this point has to end
    // with the same two characters, or the cut removes part of it.
    lib::base::oao(msg.substr(0, msg.size() - 2), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

// Exceptions thrown in main_ are left to run, which ends the plugin as UNKNOWN with their message.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
