// process-table: counts the processes that pass a set of filters and judges
// their number, their summed resident memory and the age of the oldest.
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/cpu.hpp"
#include "lib/os/memory.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"
#include "plugins/process-table/users.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Counts the processes that pass the given filters and checks their number, the memory they "
    "use together and the age of the oldest one against Nagios ranges.";

using Range = std::optional<std::string>;

// The ranges stay as the text the user gave, which the performance data repeats. An empty one
// means that its figure is not judged, so without any range the plugin only counts.
struct Options {
    bool ALWAYS_OK = false;
    std::optional<std::string> ARGUMENT;
    std::optional<std::string> COMMAND;
    Range CRIT;
    Range CRIT_AGE;
    Range CRIT_MEM;
    Range CRIT_MEM_PERCENT;
    bool NO_KTHREADS = false;
    std::optional<std::string> STATUS;
    std::optional<std::string> USERNAME;
    Range WARN;
    Range WARN_AGE;
    Range WARN_MEM;
    Range WARN_MEM_PERCENT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    // One helper for the eight range options, so that they share their help text and the check of
    // what is given. The parser keeps the pointer to the field, so the options must stay where
    // they are until parse() is done.
    const auto range = [&](std::vector<std::string> names, Range* field, const char* state, const char* what) {
        parser.option(std::move(names), field,
                      fmt::format("{} range for {}, as a Nagios range; \"none\" sets none. Default: none",
                                  state, what),
                      lib::args::RANGE_OR_NONE);
    };
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--argument"}, &o.ARGUMENT,
                  "Only processes whose command line contains this text (case-insensitive).");
    parser.option({"--command"}, &o.COMMAND,
                  "Only processes whose name begins with this text (case-insensitive).");
    range({"-c", "--critical"}, &o.CRIT, "CRIT", "the number of processes");
    range({"--critical-mem"}, &o.CRIT_MEM, "CRIT", "the resident memory of all processes, in bytes");
    range({"--critical-mem-percent"}, &o.CRIT_MEM_PERCENT, "CRIT",
          "the share of physical memory of all processes, in percent");
    range({"--critical-age"}, &o.CRIT_AGE, "CRIT", "the age of the oldest process, in seconds");
    parser.flag({"--no-kthreads"}, &o.NO_KTHREADS, "Leaves out the kernel's threads.");
    // The filter compares this word exactly with the process's status, so a mistyped one would
    // match nothing and look like a count of 0. The list has it refused instead.
    parser.option({"--status"}, &o.STATUS, "Only processes with this status.")
        .choices({"dead", "disk-sleep", "idle", "locked", "parked", "running", "sleeping", "stopped",
                  "suspended", "tracing-stop", "waiting", "wake-kill", "waking", "zombie"});
    parser.option({"--username"}, &o.USERNAME,
                  "Only processes of this user (case-insensitive).");
    range({"-w", "--warning"}, &o.WARN, "WARN", "the number of processes");
    range({"--warning-mem"}, &o.WARN_MEM, "WARN", "the resident memory of all processes, in bytes");
    range({"--warning-mem-percent"}, &o.WARN_MEM_PERCENT, "WARN",
          "the share of physical memory of all processes, in percent");
    range({"--warning-age"}, &o.WARN_AGE, "WARN", "the age of the oldest process, in seconds");
    parser.parse(argc, argv);
    return o;
}

// Counts per name, in the order the names were first met.
using PerName = std::vector<std::pair<std::string, long long>>;

// Adds one to the name's count, or enters the name with 1. A vector is searched from the start
// instead of using a map, as a map would lose the order of first meeting.
void count_name(PerName& names, std::string name) {
    // The blank and "<defunct>" make the 10 characters taken off, so that "sh <defunct>" and "sh"
    // are counted as one name.
    if (const auto at = name.find(" <defunct>"); at != std::string::npos) name.erase(at, 10);
    for (auto& [n, k] : names)
        if (n == name) {
            ++k;
            return;
        }
    names.emplace_back(std::move(name), 1);
}

// Gives for example "2x nginx, 1x php". A process can choose its own name, so each goes through
// printable() before it gets into the output.
std::string listed(const PerName& names) {
    std::string text;
    for (const auto& [name, k] : names)
        text += fmt::format("{}{}x {}", text.empty() ? "" : ", ", k, lib::txt::printable(name));
    return text;
}

// The sums over the processes that passed the filters. Each of them is in exactly one of the eight
// status counters, so these add up to count. The age is that of the oldest, in seconds, and stays
// 0 if no start time is known.
struct Tally {
    long long count = 0;
    std::uint64_t rss = 0;
    double mem_percent = 0;
    std::uint64_t age = 0;
    long long dead = 0, running = 0, sleeping = 0, stopped = 0, uninterruptible = 0, zombies = 0;
    long long waiting = 0, other = 0;  // counted, never shown
    PerName running_names, uninterruptible_names, zombie_names;
};

// Sorts a process into one status counter. Names are kept only for running, uninterruptible and
// zombie processes, the ones the message lists by name.
void count_status(Tally& t, std::string_view status, const std::string& name) {
    // Idle processes count as sleeping in the message, though --status tells the two apart.
    if (status == "sleeping" || status == "idle") {
        ++t.sleeping;
    } else if (status == "running") {
        ++t.running;
        count_name(t.running_names, name);
    } else if (status == "disk-sleep") {
        ++t.uninterruptible;
        count_name(t.uninterruptible_names, name);
    } else if (status == "zombie") {
        ++t.zombies;
        count_name(t.zombie_names, name);
    } else if (status == "dead") {
        ++t.dead;
    } else if (status == "stopped" || status == "tracing-stop") {
        ++t.stopped;
    } else if (status == "locked" || status == "parked" || status == "waiting" || status == "waking") {
        ++t.waiting;
    } else {
        // Takes "suspended", "wake-kill" and any word not named above, so that no process is lost
        // from the sum.
        ++t.other;
    }
}

// Names the active filters, so that the reader of the message knows what was counted: with
// --username www and --status zombie it is ' (filtered by user "www", status "zombie")'. Empty
// without a filter.
std::string filter_text(const Options& o) {
    std::vector<std::string> parts;
    if (o.USERNAME) parts.push_back(fmt::format("user \"{}\"", lib::txt::printable(*o.USERNAME)));
    if (o.COMMAND) parts.push_back(fmt::format("cmd \"{}\"", lib::txt::printable(*o.COMMAND)));
    if (o.ARGUMENT) parts.push_back(fmt::format("args \"{}\"", lib::txt::printable(*o.ARGUMENT)));
    if (o.NO_KTHREADS) parts.emplace_back("w/o kthreads");
    // The status needs no printable(): the parser accepts only the words of its list.
    if (o.STATUS) parts.push_back(fmt::format("status \"{}\"", *o.STATUS));
    if (parts.empty()) return {};
    return fmt::format(" (filtered by {})", fmt::join(parts, ", "));
}

// Puts the command line together with single blanks, so that a text for --argument may reach over
// several arguments: "-jar app" is found in "java", "-jar", "app.jar".
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

// Walks the process table once and tallies what passes the filters. Whatever concerns the whole
// host, such as boot time, memory and user names, is read before the loop; if it cannot be read,
// the run ends there, as figures without it would be wrong.
Tally count(const Options& o, lib::procfs::Source& source) {
    using lib::base::coe;
    // Each further field means one more file to read for every process, so the user and the
    // command line are asked for only if a filter needs them.
    unsigned fields = lib::process::Stat;
    if (o.USERNAME) fields |= lib::process::Status;
    if (o.ARGUMENT) fields |= lib::process::Cmdline;
    const auto processes = coe(lib::process::walk(source, fields));
    const auto boot = coe(lib::cpu::read_stat(source)).boot_time;
    // A process's start is known only relative to the boot, so without the boot time no age could
    // be told.
    if (!boot) lib::base::cu("Cannot read the boot time (\"btime\") from /proc/stat");
    const auto meminfo = coe(lib::memory::parse_meminfo(coe(source.read("/proc/meminfo", lib::procfs::Pieces::One))));
    lib::users::Names users;
    if (o.USERNAME) users = coe(lib::users::read(source));

    // The filters are put in lower case once here, and each process's text in the loop; both sides
    // need it for the comparison to ignore case.
    const std::string username = o.USERNAME ? lib::txt::lower(*o.USERNAME) : "";
    const std::string command = o.COMMAND ? lib::txt::lower(*o.COMMAND) : "";
    const std::string argument = o.ARGUMENT ? lib::txt::lower(*o.ARGUMENT) : "";
    const int self = static_cast<int>(::getpid());
    // Read after the walk, so that a process started during the walk does not seem to begin in the
    // future.
    const auto now = static_cast<std::uint64_t>(::time(nullptr));
    std::optional<int> kthreadd;

    Tally t;
    for (const auto& p : processes) {
        // The plugin's own process is always running at this point and would otherwise add one to
        // the count on every run.
        if (p.pid == self) continue;
        // A process whose user could not be read does not pass: nothing shows that it belongs to
        // the user asked for.
        if (o.USERNAME && (!p.uid || lib::txt::lower(lib::users::name_of(users, *p.uid)) != username))
            continue;
        if (o.COMMAND && !lib::txt::lower(p.name).starts_with(command)) continue;
        // The text may stand anywhere in the command line, while --command looks only at the
        // beginning of the name. A process without a readable command line does not pass.
        if (o.ARGUMENT && (!p.cmdline || lib::txt::lower(joined(*p.cmdline)).find(argument) == std::string::npos))
            continue;
        if (o.NO_KTHREADS) {
            if (kthreadd && p.ppid == *kthreadd) continue;
            if (p.name == "kthreadd") kthreadd = p.pid;
        }
        const std::string_view status = lib::process::status_word(p.state);
        // The last filter; what gets past it goes into every sum below.
        if (o.STATUS && status != *o.STATUS) continue;

        ++t.count;
        // Memory that processes share is part of the resident memory of each of them. The sum can
        // therefore be more than is really in use, and the share of it can go beyond 100 %.
        t.rss += p.rss_bytes;
        t.mem_percent += lib::base::percent(static_cast<double>(p.rss_bytes),
                                            static_cast<double>(meminfo.total));
        const auto start = lib::process::start_time(p, *boot);
        // The values are unsigned, so a start after now, as when the clock was set back, would
        // wrap around to an enormous age; such a process is left out here. A start of 0 is left
        // out too, as it would give an age of more than fifty years.
        if (start != 0 && now > start && now - start > t.age) t.age = now - start;
        count_status(t, status, p.name);
    }
    return t;
}

// Judges the tally and writes it out. The text, the state and the performance data all come from
// the one Tally, so they describe the same moment.
void main_(int argc, char** argv) {
    using lib::base::get_state;
    const auto o = parse_args(argc, argv);
    auto source = lib::procfs::Source::system();
    const Tally t = count(o, source);

    // The four figures are judged one by one, so that each gets its own marker in the text and
    // shows which of them is at fault; the plugin's state is the worst of the four.
    const int count_state = get_state(t.count, o.WARN, o.CRIT, "range");
    const int mem_state = get_state(t.rss, o.WARN_MEM, o.CRIT_MEM, "range");
    // Judged before it is rounded: with a critical range of 10, a share of 10.04 % is critical
    // although the text shows 10.0%.
    const int share_state = get_state(t.mem_percent, o.WARN_MEM_PERCENT, o.CRIT_MEM_PERCENT, "range");
    const int age_state = get_state(t.age, o.WARN_AGE, o.CRIT_AGE, "range");
    const int state = lib::base::get_worst(lib::base::get_worst(count_state, mem_state),
                                           lib::base::get_worst(share_state, age_state));
    // The marker begins with a blank and is empty for OK, so it can follow a figure directly.
    const auto marker = [](int s) { return lib::base::state2str(s, true, " "); };
    // No process shares nothing: the share is written as the integer 0 then.
    const lib::base::Value share = t.count ? lib::base::Value(t.mem_percent) : lib::base::Value(0);
    // Rounded for the text only; the performance data takes the full value.
    const lib::base::Value share_shown =
        t.count ? lib::base::Value(lib::base::round1(t.mem_percent)) : lib::base::Value(0);

    std::string msg = fmt::format("{} {}{}{}", t.count, lib::txt::pluralize("proc", t.count), filter_text(o),
                                  marker(count_state));
    msg += fmt::format(" using {} RAM{}", lib::human::bytes2human(static_cast<double>(t.rss)), marker(mem_state));
    msg += fmt::format(" ({}%){}, ", share_shown.text(), marker(share_state));
    // With a single process the age is simply its own, so the text goes on with "created" right
    // away.
    if (t.count > 1) msg += "oldest proc ";
    msg += fmt::format("created {} ago{}, ", lib::human::seconds2human(static_cast<double>(t.age)),
                       marker(age_state));
    // From here on a status that no process has is left out of the text; its performance data is
    // written all the same, as a gap would look like missing data.
    if (t.dead) msg += fmt::format("{} dead, ", t.dead);
    if (t.uninterruptible)
        msg += fmt::format("{} {} ({}), ", t.uninterruptible, lib::txt::pluralize("uninterruptible", t.uninterruptible),
                           listed(t.uninterruptible_names));
    if (t.running) msg += fmt::format("{} running ({}), ", t.running, listed(t.running_names));
    if (t.sleeping) msg += fmt::format("{} sleeping, ", t.sleeping);
    if (t.stopped) msg += fmt::format("{} stopped, ", t.stopped);
    if (t.zombies)
        msg += fmt::format("{} {} ({}), ", t.zombies, lib::txt::pluralize("zombie", t.zombies), listed(t.zombie_names));
    // Takes off the last ", ". There is always one, as the part with the age ends in it even if no
    // status follows.
    msg.resize(msg.size() - 2);

    using lib::base::get_perfdata;
    // Monitoring systems keep a series under its name, so a changed name starts a new one; that
    // goes for the hyphen here as for the underscores below.
    std::string perfdata = get_perfdata("process-table", t.count, "", o.WARN, o.CRIT, 0);
    // The value is in seconds, although the unit "c" marks a counter in Nagios performance data.
    perfdata += get_perfdata("process_table_age", t.age, "c", o.WARN_AGE, o.CRIT_AGE, 0);
    perfdata += get_perfdata("process_table_dead", t.dead, "", {}, {}, 0);
    perfdata += get_perfdata("process_table_mem", t.rss, "B", o.WARN_MEM, o.CRIT_MEM, 0);
    perfdata += get_perfdata("process_table_mem_percent", share, "%", o.WARN_MEM_PERCENT, o.CRIT_MEM_PERCENT, 0);
    perfdata += get_perfdata("process_table_running", t.running, "", {}, {}, 0);
    perfdata += get_perfdata("process_table_sleeping", t.sleeping, "", {}, {}, 0);
    perfdata += get_perfdata("process_table_stopped", t.stopped, "", {}, {}, 0);
    perfdata += get_perfdata("process_table_uninterruptible", t.uninterruptible, "", {}, {}, 0);
    perfdata += get_perfdata("process_table_zombies", t.zombies, "", {}, {}, 0);
    // --always-ok changes the exit code only; the markers in the text still tell what was wrong.
    lib::base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
