// container-top: processor and memory use of every running Docker container,
// from `docker stats`. Memory alerts at once; processor use alerts only when
// each of the container's newest COUNT runs reached a threshold (a history
// in a SQLite file in the temporary directory).
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/breach.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the CPU and memory usage of every running Docker container (\"docker stats\"). "
    "The CPU usage is shared out over the host's CPUs and alerts only when it reached a "
    "threshold in each of the container's last --count runs (a history in a SQLite database in "
    "the temporary directory); the memory usage alerts at once.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT_CPU = 90;
constexpr long long DEFAULT_CRIT_MEM = 95;
constexpr bool DEFAULT_FULL_NAME = false;
constexpr long long DEFAULT_WARN_CPU = 80;
constexpr long long DEFAULT_WARN_MEM = 90;

constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-container-top.db";
constexpr const char* TABLE = "cpu";
constexpr const char* TABLE_DEFINITION = "container TEXT NOT NULL, processor_load REAL NOT NULL";
// A run of the container counts when it reached the threshold, and only the
// container's newest COUNT runs are judged: the table holds COUNT runs' worth
// of rows of all listed containers, so more runs of one container while
// others come and go.
constexpr const char* REACHED_THRESHOLD =
    "rowid IN (SELECT rowid FROM cpu WHERE container = :container "
    "ORDER BY rowid DESC LIMIT :count) AND processor_load >= :threshold";

// Columns of the default `docker stats` listing, counted from 0: ID, NAME,
// CPU %, MEM USAGE, "/", LIMIT, MEM %, NET I/O, BLOCK I/O, PIDS.
constexpr size_t NAME = 1;
constexpr size_t CPU_PERCENT = 2;
constexpr size_t MEM_PERCENT = 6;

// A threshold as given (a number), or its default (shown as an integer).
struct Threshold {
    std::optional<double> given;
    long long fallback;
    [[nodiscard]] lib::base::Value value() const {
        return given ? lib::base::Value(*given) : lib::base::Value(fallback);
    }
    [[nodiscard]] double number() const { return given ? *given : static_cast<double>(fallback); }
};

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long COUNT = DEFAULT_COUNT;
    Threshold CRIT_CPU{std::nullopt, DEFAULT_CRIT_CPU};
    Threshold CRIT_MEM{std::nullopt, DEFAULT_CRIT_MEM};
    bool FULL_NAME = DEFAULT_FULL_NAME;
    std::optional<std::vector<std::string>> TEST;
    Threshold WARN_CPU{std::nullopt, DEFAULT_WARN_CPU};
    Threshold WARN_MEM{std::nullopt, DEFAULT_WARN_MEM};
};

Options parse_args(int argc, char** argv) {
    namespace ap = lib::argparse;
    Options o;
    ap::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of times the CPU usage must reach the thresholds before "
                              "alerting; also the number of runs per container kept in the "
                              "history (1 or more). Default: {}",
                              DEFAULT_COUNT),
                  lib::breach::COUNT);
    parser.option({"--critical-cpu"}, &o.CRIT_CPU.given,
                  fmt::format("Set the critical threshold CPU usage percentage. Default: {}",
                              DEFAULT_CRIT_CPU),
                  ap::OPT_FLOAT);
    parser.option({"--critical-mem"}, &o.CRIT_MEM.given,
                  fmt::format("Set the critical threshold memory usage percentage. Default: {}",
                              DEFAULT_CRIT_MEM),
                  ap::OPT_FLOAT);
    parser.flag({"--full-name"}, &o.FULL_NAME,
                "Use the full container name instead of the name shortened at its last dot "
                "(\"web_web.2.1idw12p2yqp\" is shown as \"web_web.2\").");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"--warning-cpu"}, &o.WARN_CPU.given,
                  fmt::format("Set the warning threshold CPU usage percentage. Default: {}",
                              DEFAULT_WARN_CPU),
                  ap::OPT_FLOAT);
    parser.option({"--warning-mem"}, &o.WARN_MEM.given,
                  fmt::format("Set the warning threshold memory usage percentage. Default: {}",
                              DEFAULT_WARN_MEM),
                  ap::OPT_FLOAT);
    parser.parse(argc, argv);
    return o;
}

// The name up to its last dot: a swarm task "web_web.2.1idw12p2yqp" is
// "web_web.2"; a name without a dot stays whole.
std::string shorten(std::string_view name) {
    const size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The host's processor count from the line "CPUs: <n>" of `docker info`.
long long read_cpus(std::string_view info) {
    constexpr std::string_view KEY = "CPUs: ";
    const size_t start = info.find(KEY);
    if (start == std::string_view::npos)
        throw std::invalid_argument("docker info has no line \"CPUs: ...\"");
    std::string_view text = info.substr(start + KEY.size());
    text = text.substr(0, text.find('\n'));
    const auto cpus = lib::base::to_integer<long long>(lib::txt::strip(text));
    if (!cpus || *cpus < 1)
        throw std::invalid_argument(
            fmt::format("docker info reports \"CPUs: {}\", which is no number of CPUs",
                        lib::txt::printable(text)));
    return *cpus;
}

long long docker_cpus() {
    const auto info =
        lib::tool_answer::unwrap_shell(lib::base::coe(lib::shell::shell_exec("docker info", {.shell = true})));
    // Both outputs; a docker that failed without a word, or that a signal
    // ended, is named instead.
    if (info.retc < 0 || (info.retc != 0 && lib::txt::strip(info.err).empty() && lib::txt::strip(info.out).empty()))
        lib::base::oao(lib::tool_answer::sentence(lib::tool_answer::failed("docker info", info)),
                       lib::base::STATE_CRIT);
    if (info.retc != 0)
        lib::base::oao(fmt::format("{}\n{}", lib::txt::printable(lib::txt::strip(info.err)),
                                   lib::txt::printable(lib::txt::strip(info.out))),
                       lib::base::STATE_CRIT);
    try {
        return read_cpus(info.out);
    } catch (const std::invalid_argument&) {
        lib::base::cu("Unable to compute docker info");
    }
}

// A percentage text such as "0.50%" as a number.
double percent_text(std::string_view text) {
    std::string_view s = lib::txt::strip(text);
    if (!s.empty() && s.back() == '%') s.remove_suffix(1);
    return lib::base::to_float(s);
}

void main_(int argc, char** argv) {
    using lib::base::coe;
    const Options args = parse_args(argc, argv);

    auto db = coe(lib::db_sqlite::connect("", DB_FILENAME));
    coe(lib::db_sqlite::create_table(db, TABLE_DEFINITION, TABLE));
    (void)lib::db_sqlite::create_index(db, "container", TABLE);

    long long cpus = 1;
    lib::shell::CommandResult stats;
    if (args.TEST) {
        stats = lib::canned::output(*args.TEST);
    } else {
        cpus = docker_cpus();
        stats = lib::tool_answer::unwrap_shell(
            coe(lib::shell::shell_exec("docker stats --no-stream", {.shell = true})));
    }
    if (!stats.err.empty() || stats.retc != 0) {
        const std::string_view err = lib::txt::strip(stats.err);
        lib::base::cu(err.empty() ? lib::tool_answer::sentence(lib::tool_answer::failed("docker stats", stats))
                                  : lib::txt::printable(err));
    }

    // The listing opens with its header ("CONTAINER ID   NAME   CPU %   ...";
    // Podman's "ID   NAME   CPU %   ..."); without one it is no listing.
    const std::string_view listed = lib::txt::strip(stats.out);
    if (listed.substr(0, listed.find('\n')).find("NAME") == std::string_view::npos)
        lib::tool_answer::end_unrecognised("docker stats", stats.out);
    auto containers = lib::txt::mltext2array(stats.out, true);
    std::stable_sort(containers.begin(), containers.end(), [](const auto& a, const auto& b) {
        return (a.size() > NAME ? a[NAME] : std::string()) < (b.size() > NAME ? b[NAME] : std::string());
    });
    // Every listed row counts for the size of the history, read or not.
    const long long keep = args.COUNT * static_cast<long long>(containers.size());

    int state = lib::base::STATE_OK;
    std::string msg;
    std::string perfdata = lib::base::get_perfdata("cpu", cpus, {}, {}, {}, 0);
    lib::base::TableRows rows;
    std::vector<std::string> names;
    for (const auto& words : containers) {
        if (words.size() <= MEM_PERCENT) continue;
        const std::string name = args.FULL_NAME ? words[NAME] : shorten(words[NAME]);

        const double cpu = lib::base::round1(percent_text(words[CPU_PERCENT]) / static_cast<double>(cpus));
        perfdata += lib::base::get_perfdata(name + "_processor_load", cpu, "%",
                                            args.WARN_CPU.value(), args.CRIT_CPU.value(), 0, 100);
        coe(lib::db_sqlite::insert(db, {{"container", name}, {"processor_load", cpu}}, TABLE));
        names.push_back(name);
        const int cpu_state = coe(lib::breach::sustained_threshold_check(
            db, REACHED_THRESHOLD, args.WARN_CPU.number(), args.CRIT_CPU.number(), args.COUNT,
            TABLE, {{"container", name}, {"count", args.COUNT}}));
        const std::string cpu_text = lib::base::num2str(cpu);
        if (cpu_state != lib::base::STATE_OK)
            msg += fmt::format("\"{}\" cpu {}% {}, ", lib::txt::printable(name), cpu_text,
                               lib::base::state2str(cpu_state));

        const double mem = percent_text(words[MEM_PERCENT]);
        perfdata += lib::base::get_perfdata(name + "_mem_usage", mem, "%", args.WARN_MEM.value(),
                                            args.CRIT_MEM.value(), 0, 100);
        const int mem_state = lib::base::get_state(mem, args.WARN_MEM.number(), args.CRIT_MEM.number());
        const std::string mem_text = lib::base::num2str(mem);
        if (mem_state != lib::base::STATE_OK)
            msg += fmt::format("\"{}\" memory {}% {}, ", lib::txt::printable(name), mem_text,
                               lib::base::state2str(mem_state));

        state = lib::base::get_worst(state, lib::base::get_worst(cpu_state, mem_state));
        rows.push_back({{"name", name},
                        {"cpu", cpu_text + lib::base::state2str(cpu_state, true, " ")},
                        {"mem", mem_text + lib::base::state2str(mem_state, true, " ")}});
    }
    // Rows there were, but none the check can read: nothing was judged.
    if (!containers.empty() && rows.empty()) lib::tool_answer::end_unrecognised("docker stats", stats.out);
    // The window of COUNT runs of every listed container, and each listed
    // container's own newest COUNT runs also when fewer are listed than before.
    coe(lib::db_sqlite::cut_per_key(db, TABLE, keep, "container", names, args.COUNT));
    coe(lib::db_sqlite::commit(db));
    lib::db_sqlite::close(db);

    if (state == lib::base::STATE_OK)
        msg = "Everything is ok.";
    else
        msg.resize(msg.size() - 2);
    msg += "\n\n";
    if (!rows.empty()) msg += lib::base::get_table(rows, {"name", "cpu", "mem"}, {"Container", "CPU %", "Mem % "});
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
