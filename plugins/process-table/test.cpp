/*
 * Runs the process-table plugin against real processes and compares exit code, message and
 * perfdata with expected text. A Python helper forks children into known states under a name that
 * carries the test's pid, so a filter on that name picks out this family. Its "ready" line has to
 * be read before the plugin starts, or the states would not have settled. The family tests pass
 * the output through steady(), which replaces moving figures, and perfdata() builds the expected
 * tail with the same placeholders. Further tests use the host's kernel threads and refused option
 * values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

// Takes the name it is given, starts children that share it and says
// "ready" once each is in its state. "mixed": a child that exited and is
// never reaped (a zombie), one that stopped itself, one that spins; a
// number: that many sleeping children. The children die with it.
constexpr const char* FAMILY = R"py(
import ctypes, os, signal, sys, time
name, what = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None)
open("/proc/self/comm", "w").write(name)
def child(body):
    pid = os.fork()
    if pid == 0:
        libc.prctl(1, signal.SIGKILL)
        if os.getppid() == 1:
            os._exit(0)
        body()
        os._exit(0)
    return pid
def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]
def spin():
    while True:
        pass
if what == "mixed":
    wanted = {child(lambda: None): "Z", child(lambda: os.kill(os.getpid(), signal.SIGSTOP)): "T", child(spin): "R"}
else:
    wanted = {child(lambda: time.sleep(3600)): "S" for _ in range(int(what))}
while any(state(pid) != s for pid, s in wanted.items()):
    time.sleep(0.01)
print("ready", flush=True)
time.sleep(3600)
)py";

// The figures that move between runs (memory, age) as placeholders.
std::string steady(const std::string& out) {
    // The lookahead leaves "using 0.0B RAM" alone, so a case that must show no memory is still
    // compared exactly, while "using 38.2MiB RAM" becomes "using <ram> RAM".
    std::string s = std::regex_replace(out, std::regex(R"(using (?!0\.0B )[0-9.]+[KMGTPEZY]?i?B RAM)"), "using <ram> RAM");
    // Needs one decimal: the "(0%)" of an empty selection stays as it is, but the "(0.0%)" of a
    // lone zombie becomes a placeholder.
    s = std::regex_replace(s, std::regex(R"(\(\d+\.\d%\))"), "(<share>%)");
    // The star also accepts an empty age, so "created  ago" with its two spaces, as printed when
    // nothing matched, turns into the same placeholder.
    s = std::regex_replace(s, std::regex(R"(created [0-9hms ]* ago)"), "created <age> ago");
    s = std::regex_replace(s, std::regex(R"('process_table_age'=\d+c)"), "'process_table_age'=<age>c");
    s = std::regex_replace(s, std::regex(R"('process_table_mem'=(?!0B)\d+B)"), "'process_table_mem'=<ram>B");
    // Zero in both spellings, 0% and 0.0%, survives for exact comparison; small shares such as
    // 0.03% or an exponent form are replaced.
    return std::regex_replace(s, std::regex(R"('process_table_mem_percent'=(?!0%|0\.0%)[0-9.e-]+%)"),
                              "'process_table_mem_percent'=<share>%");
}

// The expected perfdata. `thresholds` fills the warning and critical slots of the count and so
// brings its own semicolon: "10;" is a warning alone, ";14" a critical alone. Cases without memory
// pass "0" for `mem`, because steady() keeps zeros.
std::string perfdata(int count, const char* thresholds, int running, int sleeping, int stopped, int zombies,
                     const char* mem = "<ram>", const char* share = "<share>", const char* age = "<age>") {
    // The placeholders are filled by position, in the order of the output and not of the
    // parameters: age, memory and share come before the four state counts.
    return fmt::format(
        "|'process-table'={};{};0; 'process_table_age'={}c;;;0; 'process_table_dead'=0;;;0; "
        "'process_table_mem'={}B;;;0; 'process_table_mem_percent'={}%;;;0; 'process_table_running'={};;;0; "
        "'process_table_sleeping'={};;;0; 'process_table_stopped'={};;;0; 'process_table_uninterruptible'=0;;;0; "
        "'process_table_zombies'={};;;0;\n",
        count, thresholds, age, mem, share, running, sleeping, stopped, zombies);
}

// The family is four processes: the three children and the parent, which sleeps after "ready" and
// is the one counted as sleeping.
TEST(ProcessTable, FiltersOnAFamilyOfHelpers) {
    const std::string name = fmt::format("qpt{}", getpid());
    // An extra argument that the script does not read. The forked children share the parent's
    // command line, so --argument can find the family by it.
    const std::string mark = fmt::format("mark-{}", getpid());
    harness::Background family({"/usr/bin/python3", "-c", FAMILY, name, "mixed", mark});
    ASSERT_EQ(family.first_line(), "ready");

    const std::string cmd = fmt::format("cmd \"{}\"", name);
    // Formatted twice: the doubled braces leave "{}" for the filter text, which each case fills in
    // later, while {0} takes the family's name now.
    const std::string all_four = fmt::format(
        "4 procs (filtered by {{}}) using <ram> RAM (<share>%), oldest proc created <age> ago, 1 running (1x {0}), "
        "1 sleeping, 1 stopped, 1 zombie (1x {0})",
        name);
    // Filters are echoed as typed, so the upper-case case expects "QPT" and "ROOT" in the message
    // although the processes are named in lower case. That case needs the helpers to belong to
    // root, hence a test run as root.
    const harness::Case cases[] = {
        {"by name", {"--command", name}, fmt::format(fmt::runtime(all_four), cmd) + perfdata(4, ";", 1, 1, 1, 1), 0},
        {"by name, case-insensitive, and by user",
         {"--username", "ROOT", "--command", "QPT" + name.substr(3)},
         fmt::format(fmt::runtime(all_four), fmt::format("user \"ROOT\", cmd \"QPT{}\"", name.substr(3))) +
             perfdata(4, ";", 1, 1, 1, 1),
         0},
        // A zombie has no command line left; this plugin's own run, whose
        // arguments hold the text too, is never counted.
        {"by argument",
         {"--argument", "MARK-" + mark.substr(5)},
         fmt::format("3 procs (filtered by args \"MARK-{}\") using <ram> RAM (<share>%), oldest proc created <age> "
                     "ago, 1 running (1x {}), 1 sleeping, 1 stopped",
                     mark.substr(5), name) +
             perfdata(3, ";", 1, 1, 1, 0),
         0},
        {"one zombie: no oldest",
         {"--command", name, "--status", "zombie"},
         fmt::format("1 proc (filtered by {}, status \"zombie\") using 0.0B RAM (<share>%), created <age> ago, "
                     "1 zombie (1x {})",
                     cmd, name) +
             perfdata(1, ";", 0, 0, 0, 1, "0", "0.0"),
         0},
        {"stopped, and more than the warning range allows",
         {"--command", name, "--status", "stopped", "-w", "0"},
         fmt::format("1 proc (filtered by {}, status \"stopped\") [WARNING] using <ram> RAM (<share>%), created "
                     "<age> ago, 1 stopped",
                     cmd) +
             perfdata(1, "0;", 0, 0, 1, 0),
         1},
        {"another user's processes: none",
         {"--username", "nobody", "--command", name},
         fmt::format("0 procs (filtered by user \"nobody\", {}) using 0.0B RAM (0%), created <age> ago", cmd) +
             perfdata(0, ";", 0, 0, 0, 0, "0", "0"),
         0},
    };
    for (const auto& c : cases) {
        auto r = harness::run_plugin("process-table", c.args);
        // Normalised before the check, because the expected texts hold placeholders where the real
        // output has figures.
        r.out = steady(r.out);
        harness::check_case(r, c);
    }
}

// Fourteen sleeping children and their sleeping parent make 15 processes, and the count ranges are
// chosen around that number.
TEST(ProcessTable, RangesOnCountMemoryAndAge) {
    const std::string name = fmt::format("qpr{}", getpid());
    harness::Background family({"/usr/bin/python3", "-c", FAMILY, name, "14"});
    ASSERT_EQ(family.first_line(), "ready");
    // The alert markers stand between `head` and `tail`, right after the figure they belong to, so
    // each case spells out just that middle part.
    const std::string head = fmt::format("15 procs (filtered by cmd \"{}\")", name);
    const std::string tail = ", oldest proc created <age> ago, 15 sleeping";
    struct Case {
        std::vector<std::string> args;
        std::string shown;  // the message with its markers, up to its tail
        const char* thresholds;
        int code;
        const char* end = "";
    };
    // A plain range alerts outside 0 to its bound, one with @ alerts inside. With 15 processes
    // "10" warns and "@10:20" warns, but "@10:14" does not contain 15 and a critical of "15" still
    // allows it. "none" leaves the warning slot empty, "@0:" matches whatever the share is, and
    // --always-ok changes the exit code while the marker stays.
    const Case cases[] = {
        {{}, head + " using <ram> RAM (<share>%)", ";", 0},
        {{"-w", "10"}, head + " [WARNING] using <ram> RAM (<share>%)", "10;", 1},
        {{"-w", "@10:20"}, head + " [WARNING] using <ram> RAM (<share>%)", "@10:20;", 1},
        {{"-w", "@10:14", "-c", "15"}, head + " using <ram> RAM (<share>%)", "@10:14;15", 0},
        {{"-w", "none", "--critical", "14"}, head + " [CRITICAL] using <ram> RAM (<share>%)", ";14", 2},
        {{"--warning-mem", "1024"}, head + " using <ram> RAM [WARNING] (<share>%)", ";", 1},
        {{"--critical-mem-percent", "@0:"}, head + " using <ram> RAM (<share>%) [CRITICAL]", ";", 2},
        {{"--warning-mem-percent", "100", "--critical-age", "100000000"}, head + " using <ram> RAM (<share>%)", ";", 0},
        {{"-c", "1", "--always-ok"}, head + " [CRITICAL] using <ram> RAM (<share>%)", ";1", 0, " (always ok)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--command", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = harness::run_plugin("process-table", args);
        EXPECT_EQ(r.code, c.code) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(r.err, "");
        // Has to come before the next replacement, whose pattern matches values that are already
        // placeholders: 'process_table_mem'=<ram>B;1024;;0; then becomes
        // 'process_table_mem'=<ram>B;;;0;, which is what perfdata() builds.
        std::string out = steady(r.out);
        // The thresholds of memory and age stand in their own perfdata items.
        out = std::regex_replace(out, std::regex(R"(('process_table_(age|mem|mem_percent)'=<\w+>[c%B]?);[^;]*;[^;]*;0;)"),
                                 "$1;;;0;");
        EXPECT_EQ(out, c.shown + tail + c.end + perfdata(15, c.thresholds, 0, 15, 0, 0));
    }
    // The memory and age thresholds themselves reach the perfdata unchanged.
    auto r = harness::run_plugin("process-table", {"--command", name, "--warning-mem", "1:", "--critical-mem", "@5",
                                                   "--warning-mem-percent", "50", "--critical-age", "9:99999"});
    EXPECT_NE(r.out.find("'process_table_mem'="), std::string::npos);
    // Searched in the raw output, since the patterns need the digits that steady() would remove.
    // The slots are warning, critical and minimum; age has no warning here, so its first slot is
    // empty.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"('process_table_age'=\d+c;;9:99999;0; )"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"('process_table_mem'=\d+B;1:;@5;0; )"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"('process_table_mem_percent'=[0-9.e-]+%;50;;0; )"))) << r.out;
}

// Works on the host's own process list and therefore needs kernel threads to be visible where it
// runs.
TEST(ProcessTable, KernelThreadsLeftOut) {
    // Idle kernel threads count as sleeping; all of them are children of
    // kthreadd, which itself is never idle.
    auto idle = harness::run_plugin("process-table", {"--status", "idle"});
    EXPECT_EQ(idle.code, 0);
    // The leading [1-9] demands at least one match, so a selection that wrongly came out empty
    // cannot pass.
    EXPECT_TRUE(std::regex_search(idle.out, std::regex(R"(^[1-9]\d* procs? \(filtered by status "idle"\).*, [1-9]\d* sleeping\|)")))
        << idle.out;
    // Compared without steady(): with nothing selected the figures are fixed zeros and the age is
    // empty, which leaves two spaces before "ago".
    harness::check_case("process-table",
                        {"idle, without kernel threads",
                         {"--no-kthreads", "--status", "idle"},
                         "0 procs (filtered by w/o kthreads, status \"idle\") using 0.0B RAM (0%), created  ago" +
                             perfdata(0, ";", 0, 0, 0, 0, "0", "0", "0"),
                         0});
    // kthreadd itself is counted.
    auto r = harness::run_plugin("process-table", {"--no-kthreads", "--command", "kthreadd"});
    // The text stops before the age, which differs from host to host. The filters appear in a
    // fixed order, cmd before w/o kthreads, although the options were given the other way round.
    EXPECT_TRUE(r.out.starts_with("1 proc (filtered by cmd \"kthreadd\", w/o kthreads) using 0.0B RAM (0.0%), created "))
        << r.out;
}

// A range whose bound is no number is refused where the option is read: a
// usage error naming it. One that reads but cannot hold ends the run with
// the range's own text.
TEST(ProcessTable, RefusedInput) {
    // Both bounds fail as numbers: a word, and an exponent form behind the @ that inverts the
    // range.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", "ten"}, "argument -w/--warning: invalid range value: 'ten'"},
        {{"--critical-mem", "@1e3"}, "argument --critical-mem: invalid range value: '@1e3'"},
    };
    for (const auto& [args, error] : cases)
        harness::check_usage_error(harness::run_plugin("process-table", args), "process-table", error);
    // Both bounds are numbers, so the option is accepted when read; the order is refused
    // afterwards, with the text on standard output instead of a usage error.
    const auto reversed = harness::run_plugin("process-table", {"--critical-age", "5:1"});
    EXPECT_EQ(reversed.out, "Start 5 must not be greater than end 1\n");
    EXPECT_EQ(reversed.code, 3);
    // A state outside the known choices is a usage error on standard error, with the same exit
    // code 3.
    auto r = harness::run_plugin("process-table", {"--status", "asleep"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("invalid choice: 'asleep'"), std::string::npos) << r.err;
}

}  // namespace
