// processor-load: how busy the processors are, split by processor-time
// class. Every run stores one sample in a SQLite history and alerts only when
// the newest COUNT samples all lie over a threshold; the message ends with
// the processes that used the most processor time.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/frames/breach.hpp"
#include "lib/frames/top_processes.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/os/cpu.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Checks the CPU utilisation over 1.25 seconds, split by CPU-time class. Alerts only when the "
    "usage stayed above a threshold in each of the last --count runs (a history in a SQLite "
    "database in the temporary directory). Lists the processes that used the most CPU time.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_TOP = 5;
constexpr long long DEFAULT_WARN = 80;

// DESCRIPTION states the same 1.25 seconds, so both have to change together.
constexpr std::chrono::milliseconds INTERVAL{1250};
constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-processor-load.db";
// The column names are also the keys of the sample built in main_(); a class added there needs a
// column here.
constexpr const char* TABLE_DEFINITION =
    "guest REAL DEFAULT NULL, guest_nice REAL DEFAULT NULL, iowait REAL DEFAULT NULL, "
    "irq REAL DEFAULT NULL, nice REAL DEFAULT NULL, softirq REAL DEFAULT NULL, "
    "steal REAL DEFAULT NULL, system REAL DEFAULT NULL, user REAL DEFAULT NULL, "
    "processor_load REAL NOT NULL";
// A sample lies over a threshold when any of these columns does (a NULL never does).
constexpr const char* OVER_THRESHOLD =
    "user > :threshold OR system > :threshold OR iowait > :threshold OR "
    "processor_load > :threshold";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long COUNT = DEFAULT_COUNT;
    long long CRIT = DEFAULT_CRIT;
    long long TOP = DEFAULT_TOP;
    long long WARN = DEFAULT_WARN;
};

// The parser writes through the pointers, so an option that is not given keeps the default from
// Options.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    // The extra check refuses a count below 1 while the option is read. The other numbers have no
    // such check: --top 0 and a critical of -1 are accepted.
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of times the value must exceed the thresholds before "
                              "alerting; also the number of runs kept in the history (1 or "
                              "more). Default: {}",
                              DEFAULT_COUNT),
                  lib::breach::COUNT);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for CPU usage percentage. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--top"}, &o.TOP,
                  fmt::format("Number of entries in the list of the processes that used the most "
                              "CPU time. Default: {}",
                              DEFAULT_TOP));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for CPU usage percentage. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// One class's share in percent. The name serves as JSON key, as label in the message and as
// perfdata label.
struct Class {
    const char* name;
    double value;
};

// The processes that used the most processor time (user plus system) since
// they started, added up per name. With no entries to show there is no walk.
std::string top(lib::procfs::Source& source, long long n) {
    namespace tp = lib::top_processes;
    tp::Sums sums;
    if (n > 0)
        for (const auto& p : lib::base::coe(lib::process::walk(source)))
            sums.add(p.name, {p.user_seconds + p.system_seconds, 0});
    return tp::top(sums, n, tp::CPU_TIME);
}

// The order matters: the new sample is stored and committed first, because the verdict counts it
// among the newest COUNT, and the message is built after the database is closed.
void main_(int argc, char** argv) {
    using lib::base::coe;
    // Parsed before the database is opened, so a refused option leaves no history file behind.
    const Options args = parse_args(argc, argv);

    auto db = coe(lib::db_sqlite::connect("", DB_FILENAME));
    coe(lib::db_sqlite::create_table(db, TABLE_DEFINITION));

    auto source = lib::procfs::Source::system();
    // Takes two samples INTERVAL apart. The sleep function is handed in so that the pause keeps to
    // the run's deadline.
    auto measured = lib::cpu::measure(source, INTERVAL, lib::deadline::sleep);
    // The history is closed by hand here because cu() ends the run. Nothing has been stored yet,
    // so a failed measurement leaves no sample.
    if (!measured.ok) {
        lib::db_sqlite::close(db);
        lib::base::cu(fmt::format("The system statistics reader raised an error.\n\n{}",
                                  measured.error));
    }
    const auto& pct = measured.value.percent;
    const auto& stat = measured.value.stat;

    // The classes in the order of the table's columns, which is also the
    // order of equal values in the message.
    std::array<Class, 9> classes{{{"guest", pct.guest},
                                  {"guest_nice", pct.guest_nice},
                                  {"iowait", pct.iowait},
                                  {"irq", pct.irq},
                                  {"nice", pct.nice},
                                  {"softirq", pct.softirq},
                                  {"steal", pct.steal},
                                  {"system", pct.system},
                                  {"user", pct.user}}};
    // Niced time is taken out of the judged load, waiting for I/O is not. With idle 1.0 and nice
    // 99.0 this stores 0.0, while the message shows 99.0 %.
    const double stored_load = lib::base::round1(100.0 - pct.idle - pct.nice);
    nlohmann::ordered_json sample;
    // Filled before the classes are sorted, so the sample keeps the order of the table.
    for (const auto& c : classes) sample[c.name] = c.value;
    sample["processor_load"] = stored_load;
    coe(lib::breach::add_sample(db, sample, args.COUNT));
    // From here on the sample stays in the history even if a later step ends the run.
    coe(lib::db_sqlite::commit(db));

    // The three counters are shown together or not at all, in the message as well as in the
    // perfdata.
    const bool have_counters = stat.ctx_switches && stat.interrupts && stat.soft_interrupts;
    // The figure for display, with niced time added back. It can stand above a threshold while the
    // state is OK, since the history judges stored_load.
    const double usage = lib::base::round1(stored_load + pct.nice);
    // Stable, so that equal shares keep the table's order: softirq stays before steal when both
    // are 1.2.
    std::stable_sort(classes.begin(), classes.end(),
                     [](const Class& a, const Class& b) { return a.value > b.value; });

    // The SQL compares with ">", so a sample of exactly 90.0 is not over a critical threshold of
    // 90 but is over a warning of 80.
    const int state = coe(lib::breach::sustained_threshold_check(
        db, OVER_THRESHOLD, static_cast<double>(args.WARN), static_cast<double>(args.CRIT),
        args.COUNT));
    // Closed before the process walk in top(), which may end the run with an error.
    lib::db_sqlite::close(db);

    std::string busy, idle;
    for (const auto& c : classes) {
        // Classes at zero go to a line of their own below the busy ones; either line is left out
        // when it is empty.
        std::string& line = c.value > 0 ? busy : idle;
        if (!line.empty()) line += ", ";
        line += fmt::format("{}: {:.1f}%", c.name, c.value);
    }
    std::string msg = fmt::format("{:.1f}%", usage);
    if (!busy.empty()) msg += " - " + busy;
    if (!idle.empty()) msg += "\n" + idle;
    if (have_counters)
        msg += fmt::format("\nctx_switches: {}, interrupts: {}, soft_interrupts: {}\n",
                           lib::human::number2human(static_cast<double>(*stat.ctx_switches)),
                           lib::human::number2human(static_cast<double>(*stat.interrupts)),
                           lib::human::number2human(static_cast<double>(*stat.soft_interrupts)));
    msg += top(source, args.TOP);

    // The thresholds are attached to the total alone. The classes below carry none, although user,
    // system and iowait are judged against the same numbers.
    std::string perfdata =
        lib::base::get_perfdata("processor-load", usage, "%", args.WARN, args.CRIT, 0, 100);
    for (const auto& c : classes)
        perfdata += lib::base::get_perfdata(c.name, c.value, "%", {}, {}, 0, 100);
    if (have_counters) {
        perfdata += lib::base::get_perfdata("ctx_switches", *stat.ctx_switches, "c", {}, {}, 0);
        perfdata += lib::base::get_perfdata("interrupts", *stat.interrupts, "c", {}, {}, 0);
        perfdata +=
            lib::base::get_perfdata("soft_interrupts", *stat.soft_interrupts, "c", {}, {}, 0);
    }
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
