/*
 * Runs the processor-load plugin on prepared /proc trees with a temporary history, then checks
 * output, exit code and the rows left in SQLite. fixture_samples() and samples() name the two
 * trees that the plugin reads as its first and second sample. seed() writes earlier runs before
 * the plugin starts and stored() reads the table back afterwards, so a verdict follows from the
 * seeded rows plus the one the run adds. The remaining tests cover refused options, the deadline,
 * broken statistics, files owned by another user and the live host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/io/disk.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace db = lib::db_sqlite;

// The same file name as in the plugin. If the two differ, seed() fills a history that the plugin
// does not open.
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-processor-load.db";
// The same columns as the plugin's table; seed() creates the table before the plugin does, so a
// difference would change what the plugin finds.
constexpr const char* TABLE =
    "guest REAL DEFAULT NULL, guest_nice REAL DEFAULT NULL, iowait REAL DEFAULT NULL, "
    "irq REAL DEFAULT NULL, nice REAL DEFAULT NULL, softirq REAL DEFAULT NULL, "
    "steal REAL DEFAULT NULL, system REAL DEFAULT NULL, user REAL DEFAULT NULL, "
    "processor_load REAL NOT NULL";

// The two samples of the measurement as fixture trees (the test-only
// QMP_TEST_ROOT): the checked-in ones, with processes in the second.
harness::RunOptions fixture_samples(const std::string& tmpdir = "") {
    // A colon separates the two roots: the first sample is read under "before", the second under
    // "after".
    return {.env = {{"QMP_TEST_ROOT", harness::fixture("processor-load", "before") + ":" +
                                          harness::fixture("processor-load", "after")}},
            .tmpdir = tmpdir};
}

// Two samples 1000 clock ticks apart, so that each class's ticks are ten
// times its percentage: `ticks` is the second "cpu" line's numbers (user,
// nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice).
harness::RunOptions samples(const harness::TempDir& dir, const std::string& tmpdir, const std::string& ticks) {
    // The first sample is all zeros, so the numbers of the second are the differences themselves:
    // "950 0 0 50" and zeros after it add up to 1000 ticks and give user 95.0 and idle 5.0. The
    // trees hold no processes, which is why the tests using them pass --top 0.
    dir.write("0/proc/stat", "cpu  0 0 0 0 0 0 0 0 0 0\nctxt 0\nintr 0\nsoftirq 0\n");
    // The counters are shown as they stand in the second sample: 1500 context switches appear as
    // 1.5K.
    dir.write("1/proc/stat", "cpu  " + ticks + "\nctxt 1500\nintr 2500\nsoftirq 3500\n");
    return {.env = {{"QMP_TEST_ROOT", dir.path() + "/0:" + dir.path() + "/1"}}, .tmpdir = tmpdir};
}

// A history with the given samples, oldest first, in the plugin's file.
void seed(const std::string& tmpdir, const std::vector<json>& rows) {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with an
    // incomplete history.
    auto conn = db::connect(tmpdir, DB_FILE);
    ASSERT_TRUE(conn.ok) << conn.error;
    ASSERT_TRUE(db::create_table(conn.value, TABLE).ok);
    // The rowids follow the order of insertion, so the last row given is the newest. Columns
    // missing from a row stay NULL.
    for (const auto& row : rows) ASSERT_TRUE(db::insert(conn.value, row).ok) << row.dump();
    // Without the commit the plugin, which opens its own connection in another process, would not
    // see the rows.
    ASSERT_TRUE(db::commit(conn.value).ok);
}

// Returns the rows as a JSON array, by default oldest first. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
json stored(const std::string& tmpdir, const std::string& sql = "SELECT * FROM perfdata ORDER BY rowid;") {
    auto conn = db::connect(tmpdir, DB_FILE);
    EXPECT_TRUE(conn.ok) << conn.error;
    auto rows = db::select(conn.value, sql);
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.value;
}

// A row with the total alone. Its classes are NULL and so cannot lie over a threshold; the total
// decides.
json load(double value) { return {{"processor_load", value}}; }

// The total is 44.0 + 23.1 + 1.2 + 1.2 + 0.5 = 70.0; the 10.0 of guest is not added on top.
// softirq and steal are equal and stay in table order.
const std::string FIXTURE_LINES =
    "70.0% - user: 44.0%, system: 23.1%, guest: 10.0%, softirq: 1.2%, steal: 1.2%, iowait: 0.5%\n"
    "guest_nice: 0.0%, irq: 0.0%, nice: 0.0%\n"
    "ctx_switches: 1.2M, interrupts: 7.7M, soft_interrupts: 999.0\n"
    "\n";
// The items follow the sorted order of the message, and the counters are exact here where the
// message shortens them: 1234567 for 1.2M.
const std::string FIXTURE_PERFDATA =
    "|'processor-load'=70.0%;80;90;0;100 'user'=44.0%;;;0;100 'system'=23.1%;;;0;100 "
    "'guest'=10.0%;;;0;100 'softirq'=1.2%;;;0;100 'steal'=1.2%;;;0;100 'iowait'=0.5%;;;0;100 "
    "'guest_nice'=0.0%;;;0;100 'irq'=0.0%;;;0;100 'nice'=0.0%;;;0;100 'ctx_switches'=1234567c;;;0; "
    "'interrupts'=7654321c;;;0; 'soft_interrupts'=999c;;;0;\n";

// At 70.0 % the default thresholds of 80 and 90 are not exceeded. The last case warns, since
// --count 1 judges this sample alone and 70.0 is above 60 but not above 95. It writes its own
// first perfdata item and takes the rest of FIXTURE_PERFDATA from 'user' on.
TEST(ProcessorLoad, WholeOutputFromFixtureSamples) {
    // Per name the user plus system seconds: two bash processes add up, the
    // pid that ended during the walk (42) is left out, systemd and sshd tie
    // and stay in walk order, kthreadd's 0 seconds give an empty figure.
    const harness::Case cases[] = {
        {"default top 5", {},
         FIXTURE_LINES +
             "Top 5 processes using the most cpu time:\n1. tmux: server (1): 1m 12s\n2. bash: 5s\n"
             "3. systemd: 4s\n4. sshd: 4s\n5. python3: 500ms" +
             FIXTURE_PERFDATA,
         0},
        {"more entries than processes", {"--top", "10"},
         FIXTURE_LINES +
             "Top 10 processes using the most cpu time:\n1. tmux: server (1): 1m 12s\n2. bash: 5s\n"
             "3. systemd: 4s\n4. sshd: 4s\n5. python3: 500ms\n6. kthreadd:" +
             FIXTURE_PERFDATA,
         0},
        {"top 0 is the header alone", {"--top", "0"},
         FIXTURE_LINES + "Top 0 processes using the most cpu time:" + FIXTURE_PERFDATA, 0},
        {"thresholds in the perfdata", {"-w", "60", "--critical", "95", "--top", "1", "--count", "1"},
         FIXTURE_LINES + "Top 1 processes using the most cpu time:\n1. tmux: server (1): 1m 12s" +
             "|'processor-load'=70.0%;60;95;0;100" +
             FIXTURE_PERFDATA.substr(FIXTURE_PERFDATA.find(" 'user'")),
         1},
    };
    for (const auto& c : cases) harness::check_case("processor-load", c, fixture_samples());
}

// The state depends on the newest COUNT rows together: critical when all of them are over the
// critical threshold, else warning when all are over the warning one, else OK. Too few rows give
// OK.
TEST(ProcessorLoad, SustainedBreachRule) {
    struct Case {
        const char* name;
        std::vector<json> history;  // oldest first
        std::string ticks;          // this run's sample
        std::vector<std::string> args;
        int code;
    };
    const std::string busy = "950 0 0 50 0 0 0 0 0 0";  // user 95.0
    // With this run's sample these make the five rows that the default count asks for.
    const std::vector<json> four_busy(4, {{"user", 95.0}, {"processor_load", 95.0}});
    // Some cases traced: 95, 85, 95, 95 and this run's 95 all exceed 80 but not all exceed 90, so
    // the result is a warning. Five seeded rows starting with 10 become six, the 10 is trimmed
    // away and the rest is critical. With -w 99 and -c 90 the samples of 95 miss the warning but
    // are still critical. In "classes count alike" a different column is over the threshold from
    // row to row, and that is enough.
    const Case cases[] = {
        {"first run at full load", {}, busy, {}, 0},
        {"four runs are too few", {load(95), load(95), load(95)}, busy, {}, 0},
        {"fifth run over crit", four_busy, busy, {}, 2},
        {"one low sample among five", {load(95), load(10), load(95), load(95)}, busy, {}, 0},
        {"one sample between warn and crit", {load(95), load(85), load(95), load(95)}, busy, {}, 1},
        {"low sample pushed out", {load(10), load(95), load(95), load(95), load(95)}, busy, {}, 2},
        {"this run low", four_busy, "100 0 0 900 0 0 0 0 0 0", {}, 0},
        // 90.0 is not above 90, but above 80.
        {"equal to crit", std::vector<json>(4, load(90)), "900 0 0 100 0 0 0 0 0 0", {}, 1},
        {"equal to warn and crit", std::vector<json>(4, load(80)), "800 0 0 200 0 0 0 0 0 0", {"-c", "80"}, 0},
        {"classes count alike",
         {{{"user", 95.0}, {"processor_load", 10.0}},
          {{"iowait", 95.0}, {"processor_load", 10.0}},
          {{"system", 95.0}, {"processor_load", 10.0}},
          load(95)},
         "0 0 0 50 950 0 0 0 0 0", {}, 2},
        {"other classes do not count", std::vector<json>(4, {{"steal", 95.0}, {"irq", 95.0}, {"processor_load", 10.0}}),
         busy, {}, 0},
        {"warn above crit", four_busy, busy, {"-w", "99", "-c", "90"}, 2},
        {"count 1 judges this run alone", {load(10), load(10)}, busy, {"--count", "1"}, 2},
        {"count raised", four_busy, busy, {"--count", "6"}, 0},
        {"count lowered", {load(10), load(10), load(95)}, busy, {"--count", "2"}, 2},
        {"always ok", four_busy, busy, {"--always-ok"}, 0},
    };
    for (const auto& c : cases) {
        // Fresh directories for each case, so no history carries over from the one before.
        harness::TempDir tmp, roots;
        // Without seeded rows no database exists yet, and the plugin has to create it itself.
        if (!c.history.empty()) seed(tmp.path(), c.history);
        std::vector<std::string> args = c.args;
        // Leaves out the process walk, which these trees have no data for.
        args.insert(args.end(), {"--top", "0"});
        auto r = harness::run_plugin("processor-load", args, samples(roots, tmp.path(), c.ticks));
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        // The sample was stored and the history trimmed to COUNT rows.
        long long count = 5;
        // Looks up the case's own --count; without one the plugin's default of 5 applies.
        for (std::size_t i = 0; i + 1 < c.args.size(); ++i)
            if (c.args[i] == "--count") count = std::stoll(c.args[i + 1]);
        const json rows = stored(tmp.path());
        // The run adds one row and then trims: five seeded rows give min(6, 5) = 5, two rows with
        // --count 1 give 1, and four rows with --count 6 stay at 5.
        EXPECT_EQ(rows.size(), std::min<std::size_t>(c.history.size() + 1, count)) << c.name;
    }
}

// 990 niced and 10 idle ticks: the message shows 99.0 %, but the stored load is 100 - 1 - 99 =
// 0.0. Even with four earlier rows of the same kind the result stays OK, because the nice column
// is not part of the comparison.
TEST(ProcessorLoad, NicedLoadIsShownButNotJudged) {
    harness::TempDir tmp, roots;
    seed(tmp.path(), std::vector<json>(4, {{"nice", 99.0}, {"processor_load", 0.0}}));
    harness::check_case("processor-load",
                        {"niced", {"--top", "0"},
                         "99.0% - nice: 99.0%\n"
                         "guest: 0.0%, guest_nice: 0.0%, iowait: 0.0%, irq: 0.0%, softirq: 0.0%, "
                         "steal: 0.0%, system: 0.0%, user: 0.0%\n"
                         "ctx_switches: 1.5K, interrupts: 2.5K, soft_interrupts: 3.5K\n\n"
                         "Top 0 processes using the most cpu time:"
                         "|'processor-load'=99.0%;80;90;0;100 'nice'=99.0%;;;0;100 "
                         "'guest'=0.0%;;;0;100 'guest_nice'=0.0%;;;0;100 'iowait'=0.0%;;;0;100 "
                         "'irq'=0.0%;;;0;100 'softirq'=0.0%;;;0;100 'steal'=0.0%;;;0;100 "
                         "'system'=0.0%;;;0;100 'user'=0.0%;;;0;100 'ctx_switches'=1500c;;;0; "
                         "'interrupts'=2500c;;;0; 'soft_interrupts'=3500c;;;0;\n",
                         0},
                        samples(roots, tmp.path(), "0 990 0 10 0 0 0 0 0 0"));
    // Reads the newest row, the one this run added behind the seeded ones.
    EXPECT_EQ(stored(tmp.path(), "SELECT nice, processor_load FROM perfdata ORDER BY rowid DESC LIMIT 1;"),
              json::parse(R"([{"nice": 99.0, "processor_load": 0.0}])"));
}

// Fixes the layout of the history file and the values of one stored sample, so that a change to
// the table or to the rounding shows up here.
TEST(ProcessorLoad, HistoryTableAsStored) {
    harness::TempDir tmp;
    auto r = harness::run_plugin("processor-load", {}, fixture_samples(tmp.path()));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // "notnull" is quoted because it is also an SQL keyword. The ordered JSON type compares the
    // columns in sequence, so a changed order fails too.
    EXPECT_EQ(stored(tmp.path(), "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('perfdata');"),
              json::parse(R"([
                {"name": "guest", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "guest_nice", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "iowait", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "irq", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "nice", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "softirq", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "steal", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "system", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "user", "type": "REAL", "notnull": 0, "dflt_value": "NULL"},
                {"name": "processor_load", "type": "REAL", "notnull": 1, "dflt_value": null}])"));
    // The load is the judged figure without niced time; here nice is 0.0, so it equals the 70.0 of
    // the message.
    EXPECT_EQ(stored(tmp.path()), json::parse(R"([{"guest": 10.0, "guest_nice": 0.0, "iowait": 0.5,
        "irq": 0.0, "nice": 0.0, "softirq": 1.2, "steal": 1.2, "system": 23.1, "user": 44.0,
        "processor_load": 70.0}])"));
    // The table is the sole object in the database: no index and no second table.
    EXPECT_EQ(stored(tmp.path(), "SELECT name FROM sqlite_master;"), json::parse(R"([{"name": "perfdata"}])"));
}

// The count is checked while the options are read, so the error goes to standard error and
// standard output stays empty.
TEST(ProcessorLoad, CountBelowOneIsRefused) {
    for (const char* count : {"0", "-1"}) {
        harness::TempDir tmp;
        auto r = harness::run_plugin("processor-load", {"--count", count}, fixture_samples(tmp.path()));
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(fmt::format("processor-load: error: argument --count: must be 1 or more "
                                         "(the number of samples kept and judged), not '{}'\n",
                                         count)),
                  std::string::npos)
            << r.err;
        // The options are read before the database is opened, so a refused count must not leave a
        // history file.
        EXPECT_FALSE(lib::disk::file_exists(tmp.path() + "/" + DB_FILE, true));
    }
}

// A fraction, trailing text and even "1.0" are refused, with the value quoted in the error as it
// was given.
TEST(ProcessorLoad, ThresholdsAreWholeNumbers) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-w", "80.5"}, {"--critical", "9x"}, {"--top", "1.0"}, {"--count", "2.5"}}) {
        auto r = harness::run_plugin("processor-load", args, fixture_samples());
        EXPECT_EQ(r.code, 3) << args[0];
        EXPECT_NE(r.err.find(": invalid int value: '" + args[1] + "'\n"), std::string::npos) << r.err;
    }
}

// The pause between the two samples keeps to the run's deadline and ends
// the run naming it, not by the watchdog.
TEST(ProcessorLoad, ThePauseBetweenSamplesKeepsToTheDeadline) {
    harness::TempDir tmp;
    // No fixture root is set, so the live /proc/stat is read. A limit of 0.5 seconds is shorter
    // than the 1.25 second pause, which therefore cannot finish.
    auto r = harness::run_plugin("processor-load", {}, {.env = {{"QMP_RUN_TIMEOUT", "0.5"}}, .tmpdir = tmp.path()});
    EXPECT_EQ(r.out, "The run was stopped after 0.5 seconds while waiting for the next sample of /proc/stat.\n");
    EXPECT_EQ(r.code, 3);
}

// One root without the file and one with a damaged file; in both cases the first sample already
// fails.
TEST(ProcessorLoad, StatisticsSourceFails) {
    harness::TempDir tmp, roots;
    // Two numbers after "cpu", where the reader wants at least four.
    roots.write("bad/proc/stat", "cpu 1 2\n");
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent", "Cannot read /nonexistent/proc/stat: No such file or directory"},
        {roots.path() + "/bad", "Cannot read the line \"cpu 1 2\" of /proc/stat: fewer than four processor times"},
    };
    for (const auto& [root, error] : cases) {
        auto r = harness::run_plugin("processor-load", {}, {.env = {{"QMP_TEST_ROOT", root}}, .tmpdir = tmp.path()});
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "The system statistics reader raised an error.\n\n" + error + "\n");
        // The table exists because the plugin creates it before measuring, but it must be empty.
        // Both cases share this directory, so a row left by the first would also show in the
        // second.
        EXPECT_EQ(stored(tmp.path()), json::array());  // no sample stored
    }
}

// Another user plants files in a shared temporary directory (sticky and open
// to all, as /tmp is): a history of its own whose trigger turns every sample
// into 100 %, or a journal beside root's own history that the next run would
// roll back into it. The run refuses both, naming the file and the cause,
// and root's history stays as it was.
TEST(ProcessorLoad, HistoryFilesPlantedByAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
    const std::string db = DB_FILE;
    // Runs Python code as uid and gid 65534 without extra groups, so the files it creates belong
    // to another user than the plugin's. A failed ASSERT leaves the lambda alone, not the test.
    auto as_nobody = [](const std::string& dir, const std::string& python) {
        auto r = harness::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                   "/usr/bin/python3", "-c", python},
                              {.cwd = dir});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    };
    {
        harness::TempDir tmp;
        // Opens the directory to all users, so that uid 65534 can create files in it.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
        as_nobody(tmp.path(), "import sqlite3\n"
                              "c = sqlite3.connect('" + db + "')\n"
                              "c.execute('CREATE TABLE perfdata (" + std::string(TABLE) + ")')\n"
                              "c.execute('CREATE TRIGGER t AFTER INSERT ON perfdata BEGIN "
                              "UPDATE perfdata SET processor_load = 100; END')\n"
                              "c.commit()\n");
        // The owner is checked when connecting, so the run ends with exit code 3 before the table
        // is touched and the trigger cannot fire.
        const std::string file = tmp.path() + "/" + db;
        harness::check_case("processor-load",
                            {"planted history", {}, fmt::format("Connecting to DB {0} failed, Error: {0} is owned "
                                                                "by another user\n", file), 3},
                            fixture_samples(tmp.path()));
    }
    {
        harness::TempDir tmp;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
        // Root's own history comes first; the journal is then placed beside it under the name
        // SQLite would use.
        seed(tmp.path(), {load(10), load(20)});
        as_nobody(tmp.path(), "open('" + db + "-journal', 'wb').write(b'\\xd9\\xd5\\x05\\xf9\\x20\\xa1\\x63\\xd7' "
                              "+ bytes(4088))\n");
        const std::string file = tmp.path() + "/" + db;
        harness::check_case("processor-load",
                            {"planted journal", {}, fmt::format("Connecting to DB {0} failed, Error: {0}-journal "
                                                                "is owned by another user\n", file), 3},
                            fixture_samples(tmp.path()));
        // The journal has to go before stored() connects, since the same connection code would
        // refuse it again. The two seeded rows must still be there, with none added by the refused
        // run.
        ASSERT_EQ(::unlink((file + "-journal").c_str()), 0);
        EXPECT_EQ(stored(tmp.path(), "SELECT processor_load FROM perfdata ORDER BY rowid;"),
                  json::array({load(10), load(20)}));
    }
}

// Runs on the real host, so the layout is checked by pattern and the stored load by its range
// instead of exact values.
TEST(ProcessorLoad, LiveSystem) {
    harness::TempDir tmp;
    auto r = harness::run_plugin("processor-load", {"--top", "3"}, {.tmpdir = tmp.path()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;  // one sample never alerts
    EXPECT_EQ(r.err, "");
    const std::string pct = R"(\d+\.\d%)";
    const std::string cls = "(guest|guest_nice|iowait|irq|nice|softirq|steal|system|user)";
    const std::string item = "'" + cls + "'=\\d+\\.\\d%;;;0;100 ";
    // \A and \z bind the pattern to the whole output. The list of busy classes and the line of
    // zero classes are both optional, as either can be empty. Eight repeated perfdata items and
    // one more make the nine classes, in whatever order the sort gave them.
    auto layout = lib::txt::compile_regex(
        "\\A" + pct + "( - " + cls + ": " + pct + "(, " + cls + ": " + pct + ")*)?\n" +
        "(" + cls + ": 0\\.0%(, " + cls + ": 0\\.0%)*\n)?" +
        "ctx_switches: [0-9.]+[KMGT]?, interrupts: [0-9.]+[KMGT]?, soft_interrupts: [0-9.]+[KMGT]?\n\n"
        "Top 3 processes using the most cpu time:\n1\\. [^\n]+: [^\n]*\n2\\. [^\n]+: [^\n]*\n3\\. [^|]+"
        "\\|'processor-load'=" + pct + ";80;90;0;100 (" + item + "){8}'" + cls + "'=\\d+\\.\\d%;;;0;100 "
        "'ctx_switches'=\\d+c;;;0; 'interrupts'=\\d+c;;;0; 'soft_interrupts'=\\d+c;;;0;\n\\z");
    ASSERT_TRUE(layout.ok) << layout.error;
    EXPECT_TRUE(layout.value.found_in(r.out)) << r.out;

    const json rows = stored(tmp.path());
    ASSERT_EQ(rows.size(), 1u);
    const double load = rows[0]["processor_load"].get<double>();
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);

    // Every class is at least 0, so all lie above -1: with COUNT 1 that is CRIT.
    auto crit = harness::run_plugin("processor-load", {"--count", "1", "-c", "-1", "--top", "0"},
                                    {.tmpdir = tmp.path()});
    EXPECT_EQ(crit.code, 2) << crit.out;
    // The second run added its row to the same history, and --count 1 trimmed the two rows back to
    // one.
    EXPECT_EQ(stored(tmp.path()).size(), 1u);
}

}  // namespace
