// The fixtures are systemd 252's `journalctl --reverse --quiet --output=json`
// answers, captured from a journald started by hand: "ten" and "eleven" kept
// events, "none" no output at all, and "mixed", newest first, a message
// written as a list of bytes (it holds a control character; the sender's
// slice added, since it had no unit), a message of 87 characters whose
// sender names UNIT foo.service beside its _SYSTEMD_UNIT init.scope (added),
// an event with a null MESSAGE and a short one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Builds the plugin's arguments for a stored answer. Further options go in `more`, as in
// canned("eleven", {"--severity", "crit"}).
std::vector<std::string> canned(const char* fixture, std::vector<std::string> more = {}) {
    return harness::canned("eventlog-search", fixture, std::move(more));
}

// Holds the default priority and time span written out, so it fits only cases that change neither.
// It is expected wherever no --unit is given, even if a --user-unit is.
const std::string HINT =
    "Use `journalctl --reverse --priority=emerg..err --since=-8h` as a starting point for "
    "debugging. Be aware of the fact that you may see even more messages then, as we use a lot "
    "of unit filters to get only messages from basic system services.\n";
// Has no line break at its end, because the performance data or the ` (always ok)` note follows on
// the same line.
const std::string CANNED_COMMAND = "The full command used was:\n`no-real-command-used`";

// Columns are padded to their widest cell, here `worker9`, `alert` and the 27 characters of the
// message. A case that keeps other rows may need other widths, so it writes out a table of its
// own.
const std::string TEN_TABLE =
    "Timestamp           ! Unit    ! Prio  ! Message                    \n"
    "--------------------+---------+-------+----------------------------\n"
    "2026-12-15 06:06:48 ! worker9 ! alert ! Event number 9 of the test \n"
    "2026-12-15 06:06:48 ! worker8 ! emerg ! Event number 8 of the test \n"
    "2026-12-15 06:06:47 ! worker7 ! err   ! Event number 7 of the test \n"
    "2026-12-15 06:06:47 ! worker6 ! crit  ! Event number 6 of the test \n"
    "2026-12-15 06:06:47 ! worker5 ! alert ! Event number 5 of the test \n"
    "2026-12-15 06:06:47 ! worker4 ! emerg ! Event number 4 of the test \n"
    "2026-12-15 06:06:46 ! worker3 ! err   ! Event number 3 of the test \n"
    "2026-12-15 06:06:46 ! worker2 ! crit  ! Event number 2 of the test \n"
    "2026-12-15 06:06:46 ! worker1 ! alert ! Event number 1 of the test \n"
    "2026-12-15 06:06:46 ! worker0 ! emerg ! Event number 0 of the test \n";

// Built from CANNED_COMMAND, which must stay above it: strings at this level are initialised in
// the order they appear. The performance data carries the count and a minimum of 0, with no
// thresholds.
const std::string OK = "Everything is ok.\n" + CANNED_COMMAND + "|'eventlog-search'=0;;;0;\n";

// Ten and eleven events lie on either side of the table limit. Of eleven, worker10 to worker6 and
// worker4 to worker0 are listed and worker5, the sixth newest, is dropped, while the count stays
// 11. The filter cases work on the ten: `number 9 ` removes one event and `number [0-8] of` the
// other nine. In the last case `EVENT` matches nothing because of its capitals, and `(?i)[1-9] OF
// THE` removes all but event 0.
TEST(EventlogSearch, ListsKeptEvents) {
    // A case holds its name, the plugin's arguments, the full expected output and the exit status:
    // 0 for OK, 1 for a warning, 2 for critical and 3 for UNKNOWN.
    const Case cases[] = {
        {"no output", canned("none"), OK, 0},
        {"ten events: no cut",
         canned("ten"),
         "10 events. Latest event at 2026-12-15 06:06:48 from worker9, level alert: `Event number "
         "9 of the test` [WARNING]\n\n" +
             TEN_TABLE + "\n" + HINT + CANNED_COMMAND + "|'eventlog-search'=10;;;0;\n",
         1},
        {"eleven events: the 5 newest and the 5 oldest, critical",
         canned("eleven", {"--severity", "crit"}),
         "11 events. Latest event at 2026-12-15 06:06:48 from worker10, level crit: `Event "
         "number 10 of the test` [CRITICAL]\n"
         "Attention: Table below is truncated, showing the 5 newest and the 5 oldest messages.\n"
         "\n"
         "Timestamp           ! Unit     ! Prio  ! Message                     \n"
         "--------------------+----------+-------+-----------------------------\n"
         "2026-12-15 06:06:48 ! worker10 ! crit  ! Event number 10 of the test \n"
         "2026-12-15 06:06:48 ! worker9  ! alert ! Event number 9 of the test  \n"
         "2026-12-15 06:06:48 ! worker8  ! emerg ! Event number 8 of the test  \n"
         "2026-12-15 06:06:47 ! worker7  ! err   ! Event number 7 of the test  \n"
         "2026-12-15 06:06:47 ! worker6  ! crit  ! Event number 6 of the test  \n"
         "2026-12-15 06:06:47 ! worker4  ! emerg ! Event number 4 of the test  \n"
         "2026-12-15 06:06:46 ! worker3  ! err   ! Event number 3 of the test  \n"
         "2026-12-15 06:06:46 ! worker2  ! crit  ! Event number 2 of the test  \n"
         "2026-12-15 06:06:46 ! worker1  ! alert ! Event number 1 of the test  \n"
         "2026-12-15 06:06:46 ! worker0  ! emerg ! Event number 0 of the test  \n"
         "\n" +
             HINT + CANNED_COMMAND + "|'eventlog-search'=11;;;0;\n",
         2},
        {"a unit given: no hint, and always ok",
         canned("ten", {"--unit", "worker*", "--always-ok"}),
         "10 events. Latest event at 2026-12-15 06:06:48 from worker9, level alert: `Event number "
         "9 of the test` [WARNING]\n\n" +
             TEN_TABLE + "\n" + CANNED_COMMAND + " (always ok)|'eventlog-search'=10;;;0;\n",
         0},
        {"ignored by text and by expression",
         canned("ten", {"--ignore-pattern", "number 9 ", "--ignore-regex", "number [0-8] of",
                        "--ignore-pattern", "unrelated"}),
         OK, 0},
        {"the text is case-sensitive, the expression searches anywhere",
         canned("ten", {"--ignore-pattern", "EVENT", "--ignore-regex", "(?i)[1-9] OF THE"}),
         "1 event. Latest event at 2026-12-15 06:06:46 from worker0, level emerg: `Event number 0 "
         "of the test` [WARNING]\n\n"
         "Timestamp           ! Unit    ! Prio  ! Message                    \n"
         "--------------------+---------+-------+----------------------------\n"
         "2026-12-15 06:06:46 ! worker0 ! emerg ! Event number 0 of the test \n"
         "\n" +
             HINT + CANNED_COMMAND + "|'eventlog-search'=1;;;0;\n",
         1},
    };
    for (const auto& c : cases) harness::check_case("eventlog-search", c);
}

// Local time; a message given as bytes; the unit from UNIT, then the slice;
// a null message skipped; a long message shortened; only a user unit given.
TEST(EventlogSearch, ShowsEventsAsTheJournalWritesThem) {
    harness::RunOptions options;
    // In this notation the sign is reversed: -1 means one hour ahead of UTC, so an event at
    // 06:06:49 UTC is expected as 07:06:49.
    options.tz = "CET-1";
    // Four events give three rows, since the null message is not counted. The control character
    // appears as the four characters \x01, and the message of 87 characters is cut to 77 plus
    // three dots, 80 in all. The unit foo shows that UNIT is preferred to the sender's init.scope.
    // The hint is still expected, as it depends on --unit alone.
    harness::check_case(
        "eventlog-search",
        {"mixed", canned("mixed", {"--user-unit", "backup.service"}),
         "3 events. Latest event at 2026-12-15 07:06:49 from system.slice, level crit: "
         "`bin\\x01ary message` [WARNING]\n\n"
         "Timestamp           ! Unit         ! Prio ! Message                                                                          \n"
         "--------------------+--------------+------+----------------------------------------------------------------------------------\n"
         "2026-12-15 07:06:49 ! system.slice ! crit ! bin\\x01ary message                                                               \n"
         "2026-12-15 07:06:48 ! foo          ! err  ! This message is long enough to be shortened when it is shown in the table bel... \n"
         "2026-12-15 07:06:48 ! worker11     ! err  ! Event number 11 of the test                                                      \n"
         "\n" +
             HINT + CANNED_COMMAND + "|'eventlog-search'=3;;;0;\n",
         1},
        options);
    // The byte list is matched as the text it stands for.
    harness::check_case("eventlog-search",
                        {"byte message ignored",
                         canned("mixed", {"--ignore-regex", "^bin\\x01ary", "--ignore-pattern",
                                          "shortened", "--ignore-pattern", "number 11"}),
                         OK, 0});
}

// One event as one line of JSON. The message is inserted without escaping, so it must not hold
// quotes, backslashes or control characters. The timestamp has a fraction of 999999 microseconds
// on purpose: the expected 22:13:20 holds only if the fraction is dropped and not rounded.
std::string event(const std::string& message) {
    return R"({"MESSAGE":")" + message +
           R"(","PRIORITY":"4","_SYSTEMD_UNIT":"cron.service","__REALTIME_TIMESTAMP":"1700000000999999"})";
}

// The --test value of an answer text, which goes into a file of its own.
std::string answer_file(const harness::TempDir& dir, const std::string& text) {
    // Static, so the number keeps rising across calls and a second answer in the same directory
    // does not overwrite the first.
    static int files = 0;
    // The value reads as file with the standard output, empty standard error, exit status 0.
    return dir.write("answer-" + std::to_string(++files), text) + ",,0";
}

// Covers both sides of the limit: 80 characters stay as they are, while 81 become the first 77
// plus three dots, which is 80 again.
TEST(EventlogSearch, ShortensMessagesBeyondEightyCharacters) {
    harness::TempDir dir;
    const std::string eighty(80, 'x');
    // The last character takes two bytes, so a limit that counted bytes would see 81 and shorten
    // this message.
    const std::string umlauts = std::string(79, 'x') + "\xc3\xa4";  // 80 characters, 81 bytes
    const struct {
        std::string message, shown;
    } cases[] = {
        {eighty, eighty},
        {umlauts, umlauts},
        {eighty + "y", std::string(77, 'x') + "..."},
    };
    for (const auto& c : cases) {
        // Naming a unit keeps the hint out of the output. It filters nothing here, since the
        // canned answer is taken as it is.
        const auto run = harness::run_plugin("eventlog-search",
                                             {"--unit", "cron", "--test", answer_file(dir, event(c.message))});
        // Only the first line is compared. It already contains the shortened message, so the table
        // need not be spelled out for each length.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
                  "1 event. Latest event at 2023-11-14 22:13:20 from cron, level warning: `" + c.shown +
                      "` [WARNING]")
            << c.message;
        EXPECT_EQ(run.code, 1);
    }
}

// Each answer is valid up to the part it tests, because the plugin stops at the first problem. The
// event without a unit field therefore has a good timestamp, which is read earlier, and the events
// with a bad priority have both timestamp and unit.
TEST(EventlogSearch, UnreadableAnswersAreUnknown) {
    harness::TempDir dir;
    const auto answer = [&](const std::string& text) { return answer_file(dir, text); };
    // In the first case a readable event precedes the bad line, yet the output is the error alone.
    // The \n inside the priority is a JSON escape, so the plugin receives a real line break and
    // must print it escaped again. The last two cases differ only in whether there is output: the
    // unclosed expression is reported when an event has to be matched and goes unnoticed when
    // there is none.
    const Case cases[] = {
        {"not JSON", {"--test", answer(event("fine") + "\n-- No entries --\n")},
         "Unable to interpret journald event: -- No entries --\n", 3},
        {"standard error", {"--test", ",Failed to determine timestamp: Cannot assign requested address,1"},
         "Failed to determine timestamp: Cannot assign requested address\n", 3},
        {"no MESSAGE",
         {"--test", answer(R"({"PRIORITY":"3","UNIT":"a","__REALTIME_TIMESTAMP":"1"})")},
         "std::runtime_error: journald event without MESSAGE: "
         R"({"PRIORITY":"3","UNIT":"a","__REALTIME_TIMESTAMP":"1"})"
         "\n",
         3},
        {"no unit field",
         {"--test", answer(R"({"MESSAGE":"m","PRIORITY":"3","__REALTIME_TIMESTAMP":"1"})")},
         "std::runtime_error: journald event without UNIT, _SYSTEMD_UNIT and _SYSTEMD_SLICE: "
         R"({"MESSAGE":"m","PRIORITY":"3","__REALTIME_TIMESTAMP":"1"})"
         "\n",
         3},
        {"a priority beyond the table",
         {"--test", answer(R"({"MESSAGE":"m","PRIORITY":"9","UNIT":"a","__REALTIME_TIMESTAMP":"1"})")},
         "std::runtime_error: journald event with PRIORITY \"9\"\n", 3},
        {"a priority holding a line break",
         {"--test", answer(R"({"MESSAGE":"m","PRIORITY":"3\nOK","UNIT":"a","__REALTIME_TIMESTAMP":"1"})")},
         "std::runtime_error: journald event with PRIORITY \"3\\nOK\"\n", 3},
        {"a bad expression once there is output",
         {"--test", answer(event("fine")), "--ignore-regex", "(unclosed"},
         "`(unclosed` (--ignore-regex) contains one or more errors: missing closing parenthesis\n",
         3},
        {"a bad expression without output", {"--test", ",,0", "--ignore-regex", "(unclosed"}, OK, 0},
    };
    for (const auto& c : cases) harness::check_case("eventlog-search", c);
}

// Repeats the plugin's default list in the same order, because the recorded arguments are compared
// as a sequence. Keeping it separate means that an accidental change to the plugin's list fails
// the test.
const std::vector<std::string> DEFAULT_UNITS = {
    "accounts-daemon.service", "acpid.service",      "apparmor.service",
    "apport.service",          "auditd.service",     "cron.service",
    "crond.service",           "dbus.service",       "dracut-*.service",
    "haveged.service",         "ifplugd.service",    "ifup@*.service",
    "init.scope",              "irqbalance.service", "iscsid.service",
    "lvm2-*.service",          "lxcfs.service",      "mdadm.service",
    "network.service",         "NetworkManager*.service", "open-iscsi.service",
    "polkit.service",          "polkitd.service",    "qemu-guest-agent.service",
    "rsyslog.service",         "session-*.scope",    "snapd*.service",
    "ssh.service",             "sshd*.service",      "sssd.service",
    "sysstat.service",         "systemd-*.service",  "user@*.service",
};

// Without --test the plugin runs journalctl itself: every value one
// argument, no shell, LC_ALL=C; the command is shown in quotes.
TEST(EventlogSearch, RunsJournalctl) {
    // The arguments after the program's name, as the fake tool records them.
    std::vector<std::string> default_args = {"--reverse", "--quiet", "--output=json",
                                             "--priority=emerg..err", "--since=-8h"};
    // Leaves out --quiet and --output=json, which the plugin passes to journalctl but does not
    // show.
    std::string default_shown = "journalctl --reverse --priority=emerg..err --since=-8h";
    for (const auto& unit : DEFAULT_UNITS) {
        // The real argument carries no quotes, since no shell would remove them; only the shown
        // form below has them.
        default_args.push_back("--unit=" + unit);
        default_shown += " --unit=\"" + unit + "\"";
    }
    // The second case gives its options out of order, with the user unit between two system units,
    // and expects the plugin's fixed order. The unit with a blank must arrive as one argument, and
    // `$(reboot);x` must arrive letter for letter, which shows that no shell has read it.
    const struct {
        const char* name;
        std::vector<std::string> args, expected_argv;
        std::string shown;
    } cases[] = {
        {"the basic system services", {}, default_args, default_shown},
        {"own units and filters",
         {"--since", "2024-01-01 10:00:00", "--priority", "warning", "--unit", "a b.service",
          "--user-unit", "$(reboot);x", "--facility", "auth,4", "--identifier", "sshd",
          "--unit", "c\\x2dd.mount"},
         {"--reverse", "--quiet", "--output=json", "--priority=warning",
          "--since=2024-01-01 10:00:00", "--facility=auth,4", "--identifier=sshd",
          "--unit=a b.service", "--unit=c\\x2dd.mount", "--user-unit=$(reboot);x"},
         "journalctl --reverse --priority=warning --since=2024-01-01 10:00:00 --facility=auth,4 "
         "--identifier=sshd --unit=\"a b.service\" --unit=\"cx2dd.mount\" "
         "--user-unit=\"$(reboot);x\""},
    };
    for (const auto& c : cases) {
        // New for each case, so the single call asserted below belongs to this run alone.
        harness::FakeTools tools;
        // Answers whatever the arguments are, with empty output. The run is thus OK, and the
        // arguments are judged from the recorded call, where a mismatch is easier to read.
        tools.replies("journalctl", {{.any = true}});
        harness::RunOptions options = tools.options();
        // A locale other than C is set for the plugin, so the C found in the recorded call can
        // only have been put there by the plugin.
        options.env.emplace_back("LC_ALL", "de_DE.UTF-8");
        harness::check_case("eventlog-search",
                            {c.name, c.args,
                             "Everything is ok.\nThe full command used was:\n`" + c.shown +
                                 "`|'eventlog-search'=0;;;0;\n",
                             0},
                            options);
        const auto calls = tools.calls("journalctl");
        // ASSERT and not EXPECT: without a recorded call, the access to calls[0] below would be
        // out of range.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].args, c.expected_argv) << c.name;
        EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");
    }

    // No journalctl is set up here, so starting the command is what fails.
    harness::FakeTools none;
    const auto run = harness::run_plugin("eventlog-search", {"--unit", "x"}, none.options(true));
    // The error quotes the real arguments joined by blanks, so unlike the shown command it
    // includes --quiet and --output=json and has no quotes around the unit.
    EXPECT_EQ(run.out,
              "OS Error \"2 No such file or directory\" calling command \"journalctl --reverse "
              "--quiet --output=json --priority=emerg..err --since=-8h --unit=x\"\n");
    EXPECT_EQ(run.code, 3);
}

// A journalctl that writes without end is read to 16 MiB: the run ends
// UNKNOWN naming the command and the limit, long before its deadline, and
// the tool is gone with it.
TEST(EventlogSearch, AJournalWithoutEndIsReadToTheBound) {
    harness::FakeTools tools;
    // The process id in the name keeps this marker apart from that of another test run on the same
    // machine.
    const std::string marker = tools.sleeper(fmt::format("qmp-journal-{}", getpid()));
    // The script leaves a background process behind and then turns into `yes` through exec, so
    // stopping the writer alone would not be enough to pass. The repeated line is valid JSON but
    // has no timestamp: if the plugin parsed the output in spite of its size, the message would be
    // a different one. The doubled braces are how fmt writes single ones.
    tools.script("journalctl", fmt::format("{} 60 &\nexec yes '{{\"MESSAGE\": \"again\"}}'\n", marker));
    harness::RunOptions options = tools.options();
    options.env.emplace_back("QMP_RUN_TIMEOUT", "5");
    harness::check_case("eventlog-search",
                        {"flood", {}, "The output of the command \"journalctl\" is larger than 16 MiB.\n", 3},
                        options);
    const auto left = harness::running(marker, 2);
    // Comparing with an empty list, and not just its size, makes a failure print the ids of the
    // processes left over.
    EXPECT_EQ(left, std::vector<int>{});
    // Does nothing when the test passes; after a failure it keeps the leftovers from outliving the
    // test.
    for (int pid : left) kill(pid, SIGKILL);
}

// A real journal: before the plugin runs, its mount namespace gets a /run of
// its own, where a systemd-journald started by hand takes three messages
// from systemd-cat, sent from a control group that makes them a unit's,
// and stops; the plugin's journalctl then reads that journal.
TEST(EventlogSearch, RealJournal) {
    bool groups = false;
    // One writable hierarchy is enough. The three paths cover a single unified hierarchy and the
    // places where a mixed layout keeps its named and unified ones.
    for (const char* procs : {"/sys/fs/cgroup/cgroup.procs", "/sys/fs/cgroup/systemd/cgroup.procs",
                              "/sys/fs/cgroup/unified/cgroup.procs"})
        groups = groups || ::access(procs, W_OK) == 0;
    if (!groups) GTEST_SKIP() << "no control group hierarchy to write: journald could not name the unit";
    // Contains the process id so that parallel runs do not share a control group. The ending
    // matters too: the plugin strips .service, and the expected name further down is cut to match.
    const std::string unit = "qmp-" + std::to_string(::getpid()) + "-journal.service";
    // The writer joins the unit's control groups and logs through one stream,
    // which stays open until the journal holds all three messages: journald
    // reads the sender's control group while the sender lives.
    harness::TempDir dir;
    // The shell moves itself into the groups first and then uses exec, so systemd-cat and its
    // command stay inside them. The prefixes <3>, <5> and <2> set the priorities err, notice and
    // crit, and \001 becomes a control character. Inside `sh -c` the unit is $0, being the first
    // argument after the script. The wait is bounded: 500 rounds of 0.02 seconds, about ten
    // seconds of sleeping.
    const std::string writer = dir.write("writer.sh", R"sh(unit=$1; shift
for g in "$@"; do echo $$ > $g/qmp.slice/$unit/cgroup.procs; done
exec systemd-cat -t qmp sh -c '
printf "<3>first, an error\n<5>then a notice\n<2>then, critical\001\n"
i=0
while [ "$(journalctl --quiet --output=cat --unit="$0" | wc -l)" -lt 3 ] && [ $i -lt 500 ]; do
  sleep 0.02; i=$((i + 1))
done' "$unit"
)sh");
    // The order matters. The writer can connect only once journald's stdout socket exists, hence
    // the wait of up to about ten seconds. Journald is then stopped and waited for, so the journal
    // is complete before the plugin reads it; `|| true` keeps its exit status from counting as a
    // failure. The groups are removed last, as a control group can be deleted only when no process
    // is left in it, and qmp.slice may stay if it still holds another group.
    const std::string setup =
        "mount -t tmpfs qmp-run /run\n"
        "/usr/lib/systemd/systemd-journald </dev/null >/dev/null 2>&1 &\n"
        "journald=$!\n"
        "i=0; while [ ! -S /run/systemd/journal/stdout ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
        // The control group names the unit; hybrid hierarchies get it in both.
        "groups=\"\"\n"
        "if [ -f /sys/fs/cgroup/cgroup.procs ]; then groups=/sys/fs/cgroup; fi\n"
        "for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do\n"
        "  if [ -f $h/cgroup.procs ]; then groups=\"$groups $h\"; fi\n"
        "done\n"
        "for g in $groups; do mkdir -p $g/qmp.slice/" + unit + "; done\n"
        "sh " + writer + " " + unit + " $groups\n"
        "kill $journald; wait $journald || true\n"
        "for g in $groups; do rmdir $g/qmp.slice/" + unit + "; rmdir $g/qmp.slice 2>/dev/null || true; done\n";
    harness::RunOptions options;
    options.setup = setup;
    const auto run = harness::run_plugin("eventlog-search", {"--unit", unit, "--since", "-1h"}, options);
    // Cuts the eight characters of ".service", as the plugin does when it shows a unit.
    const std::string shown = unit.substr(0, unit.size() - 8);
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    // Three messages were logged but two are expected: err and crit lie within the default range
    // emerg..err, and the notice does not.
    EXPECT_TRUE(run.out.starts_with("2 events. Latest event at ")) << run.out;
    // The critical message was sent last, so it is the latest event, and its control character
    // must appear escaped.
    EXPECT_NE(run.out.find(" from " + shown + ", level crit: `then, critical\\x01` [WARNING]\n\n"
                           "Timestamp           ! Unit"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" ! " + shown + " ! err  ! first, an error"), std::string::npos) << run.out;
    // The word occurs only in the message that the priority filter should hold back, so finding it
    // anywhere means that the filter failed.
    EXPECT_EQ(run.out.find("notice"), std::string::npos) << run.out;
    // The command keeps the full unit name, although the table shows it without .service. As the
    // run had a --unit, no hint stands before this line.
    EXPECT_TRUE(run.out.ends_with("\nThe full command used was:\n`journalctl --reverse "
                                  "--priority=emerg..err --since=-1h --unit=\"" + unit +
                                  "\"`|'eventlog-search'=2;;;0;\n"))
        << run.out;
}

}  // namespace
