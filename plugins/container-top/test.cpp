// No container engine can run containers here: the `docker stats` listing
// comes through --test (the fixtures "several" and "none" have the column
// layout of Docker 24), several runs share one TMPDIR and so one history,
// and `docker info` comes from a fake `docker` first on PATH that prints
// container-engine's fixture docker-info. The real
// docker client, where one is installed, shows how a host without a running
// daemon ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

// Tests the container-top plugin from outside: each test starts it as a process with canned or
// faked docker output and compares text, performance data and exit code. listing() builds the
// docker text from a few rows, run() feeds it to the plugin in a given temporary directory, and
// history() reads back the database left there. Runs that share a TempDir share the history, so
// the order of runs within such a test matters. The file name below has to equal the plugin's
// DB_FILENAME, or history() and the test of an unopenable database would look at a different file.
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-container-top.db";

// The value of --test has three parts split by commas: standard output, standard error and return
// code. ",,0" therefore means nothing on standard error and success.
std::string canned(const char* fixture) { return harness::fixture("container-top", fixture) + ",,0"; }

// A `docker stats --no-stream` listing of (name, CPU %, memory %) rows.
std::string listing(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    // The plugin refuses a listing whose first line lacks "NAME", so even a listing without rows
    // needs this header.
    std::string text = "CONTAINER ID   NAME   CPU %   MEM USAGE / LIMIT   MEM %   NET I/O   BLOCK I/O   PIDS\n";
    // Split at whitespace, a row has the name as word 1, the CPU share as word 2 and the memory
    // share as word 6, because "1MiB / 1GiB" takes three words. A name or value with a blank in it
    // would shift the later columns. The percent signs are added here, so callers pass "95.00",
    // not "95.00%".
    for (const auto& [name, cpu, mem] : rows)
        text += "0123456789ab   " + name + "   " + cpu + "%   1MiB / 1GiB   " + mem +
                "%   0B / 0B   0B / 0B   1\n";
    return text;
}

// One run with the listing as canned output, in the history of `tmpdir`.
harness::RunResult run(const harness::TempDir& tmpdir, const std::string& stats,
                       std::vector<std::string> args = {}) {
    // The canned listing goes in front, so the caller's options follow it unchanged.
    args.insert(args.begin(), {"--test", stats + ",,0"});
    // The plugin keeps its database in the temporary directory, so passing the same TempDir again
    // continues the same history.
    return harness::run_plugin("container-top", args, {.tmpdir = tmpdir.path()});
}

json history(const harness::TempDir& tmpdir) {
    auto conn = lib::db_sqlite::connect(tmpdir.path(), DB_FILE);
    EXPECT_TRUE(conn.ok) << conn.error;
    // rowid order is the order of insertion: run by run, and within a run by container name, since
    // the plugin sorts before it inserts.
    auto rows = lib::db_sqlite::select(conn.value, "SELECT container, processor_load FROM cpu ORDER BY rowid;");
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.value;
}

// Expected text of the "several" fixture at default thresholds. 91.66 lies between 90 and 95, so
// memory warns at once; 85.0 and 200.0 carry no state because a single run is fewer than the
// default five. The last row ends without padding, since "|" or " (always ok)" follows directly.
const std::string SEVERAL =
    "\"cache\" memory 91.66% [WARNING]\n"
    "\n"
    "Container ! CPU % ! Mem %           \n"
    "----------+-------+-----------------\n"
    "cache     ! 85.0  ! 91.66 [WARNING] \n"
    "db        ! 0.3   ! 3.0             \n"
    "web_web.2 ! 200.0 ! 19.93";
// With --test the plugin does not ask for the host's CPUs and divides by 1, hence 'cpu'=1 and the
// undivided 200.0%.
const std::string SEVERAL_PERFDATA =
    "'cpu'=1;;;0; 'cache_processor_load'=85.0%;80;90;0;100 'cache_mem_usage'=91.66%;90;95;0;100 "
    "'db_processor_load'=0.3%;80;90;0;100 'db_mem_usage'=3.0%;90;95;0;100 "
    "'web_web.2_processor_load'=200.0%;80;90;0;100 'web_web.2_mem_usage'=19.93%;90;95;0;100\n";

TEST(ContainerTop, OneRun) {
    // The threshold case has one container exactly on each limit and one just below: "a" at 80 and
    // 90 warns, "b" at 90 and 95 is critical, and "c" stays OK because 79.94 is rounded to 79.9
    // while its memory, 89.99, is compared unrounded. A threshold given as an option appears as a
    // float ("92.0"), a default as an integer ("90"). A control character is spelled out in the
    // message and table but becomes "_" in the performance data label.
    const Case cases[] = {
        {"sorted by full name, memory at once, processor not yet",
         {"--test", canned("several")},
         SEVERAL + "|" + SEVERAL_PERFDATA,
         1},
        {"full names",
         {"--test", canned("several"), "--full-name", "--warning-mem", "92"},
         "Everything is ok.\n"
         "\n"
         "Container             ! CPU % ! Mem % \n"
         "----------------------+-------+-------\n"
         "cache                 ! 85.0  ! 91.66 \n"
         "db                    ! 0.3   ! 3.0   \n"
         "web_web.2.1idw12p2yqp ! 200.0 ! 19.93|'cpu'=1;;;0; "
         "'cache_processor_load'=85.0%;80;90;0;100 'cache_mem_usage'=91.66%;92.0;95;0;100 "
         "'db_processor_load'=0.3%;80;90;0;100 'db_mem_usage'=3.0%;92.0;95;0;100 "
         "'web_web.2.1idw12p2yqp_processor_load'=200.0%;80;90;0;100 "
         "'web_web.2.1idw12p2yqp_mem_usage'=19.93%;92.0;95;0;100\n",
         0},
        {"memory at the thresholds, with --count 1 also processor",
         {"--test", listing({{"a", "80.00", "90.00"}, {"b", "90.00", "95.00"}, {"c", "79.94", "89.99"}}) + ",,0",
          "--count", "1"},
         "\"a\" cpu 80.0% [WARNING], \"a\" memory 90.0% [WARNING], \"b\" cpu 90.0% [CRITICAL], "
         "\"b\" memory 95.0% [CRITICAL]\n"
         "\n"
         "Container ! CPU %           ! Mem %           \n"
         "----------+-----------------+-----------------\n"
         "a         ! 80.0 [WARNING]  ! 90.0 [WARNING]  \n"
         "b         ! 90.0 [CRITICAL] ! 95.0 [CRITICAL] \n"
         "c         ! 79.9            ! 89.99|'cpu'=1;;;0; 'a_processor_load'=80.0%;80;90;0;100 "
         "'a_mem_usage'=90.0%;90;95;0;100 'b_processor_load'=90.0%;80;90;0;100 "
         "'b_mem_usage'=95.0%;90;95;0;100 'c_processor_load'=79.9%;80;90;0;100 "
         "'c_mem_usage'=89.99%;90;95;0;100\n",
         2},
        {"no container",
         {"--test", canned("none")},
         "Everything is ok.|'cpu'=1;;;0;\n",
         0},
        {"always ok",
         {"--test", canned("several"), "--always-ok"},
         SEVERAL + " (always ok)|" + SEVERAL_PERFDATA,
         0},
        {"a name with a control character, shown visibly",
         {"--test", listing({{"a\x1b[2J", "95.00", "1.00"}}) + ",,0", "--count", "1"},
         "\"a\\x1b[2J\" cpu 95.0% [CRITICAL]\n"
         "\n"
         "Container ! CPU %           ! Mem % \n"
         "----------+-----------------+-------\n"
         "a\\x1b[2J  ! 95.0 [CRITICAL] ! 1.0|'cpu'=1;;;0; 'a_[2J_processor_load'=95.0%;80;90;0;100 "
         "'a_[2J_mem_usage'=1.0%;90;95;0;100\n",
         2},
        {"short rows are skipped",
         {"--test", listing({{"a", "1.00", "2.00"}}) + "deadbeef   starting\n,,0"},
         "Everything is ok.\n"
         "\n"
         "Container ! CPU % ! Mem % \n"
         "----------+-------+-------\n"
         "a         ! 1.0   ! 2.0|'cpu'=1;;;0; 'a_processor_load'=1.0%;80;90;0;100 "
         "'a_mem_usage'=2.0%;90;95;0;100\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("container-top", c);
}

TEST(ContainerTop, BadListings) {
    struct Bad {
        const char* name;
        std::string test;
        // Only the start is compared, so the last case can name the exception type without
        // depending on the wording behind it.
        std::string out_start;
    };
    // Text on standard error ends the run even with return code 0. A return code of 1 with empty
    // standard error yields a sentence that quotes the standard output instead. The CPU text "--"
    // is listed as "--%"; the plugin strips the percent sign and the conversion of "--" throws.
    const Bad cases[] = {
        {"stderr of docker stats", listing({{"a", "1.00", "2.00"}}) + ",Error response from daemon: bad,0",
         "Error response from daemon: bad\n"},
        {"return code of docker stats", listing({{"a", "1.00", "2.00"}}) + ",,1",
         "The command \"docker stats\" failed with exit status 1: \"CONTAINER ID   NAME   CPU %   MEM USAGE / LIMIT "
         "  MEM %   NET I/O   BLOCK I/O   PIDS\\n0123456789ab   a   1.00%   1MiB / 1GiB   2.00%   0B / 0B   0B / 0B   "
         "1\".\n"},
        {"a CPU text that is no number", listing({{"a", "--", "2.00"}}) + ",,0",
         "std::invalid_argument: "},
    };
    for (const auto& c : cases) {
        // --always-ok is passed to show that it does not turn these endings into OK: the code
        // stays 3.
        const auto r = harness::run_plugin("container-top", {"--test", c.test, "--always-ok"});
        EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.name << "\n" << r.out;
        EXPECT_EQ(r.code, 3) << c.name;
    }
}

// A threshold no value reaches would drop that alert (a CPU at 200 % no
// longer CRITICAL): the option is refused, the run ends UNKNOWN naming it.
TEST(ContainerTop, ThresholdsThatAreNoFiniteNumbersAreRefused) {
    // Comparisons with nan are false, and no percentage reaches inf; 1e999 is too large for a
    // double and would become infinity. "-nan" starts with a dash and still has to be taken as the
    // option's value.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--critical-cpu", "nan"}, "argument --critical-cpu: invalid float value: 'nan' (not a finite number)"},
        {{"--warning-cpu", "inf"}, "argument --warning-cpu: invalid float value: 'inf' (not a finite number)"},
        {{"--warning-mem", "nan"}, "argument --warning-mem: invalid float value: 'nan' (not a finite number)"},
        {{"--critical-mem", "-nan"}, "argument --critical-mem: invalid float value: '-nan' (not a finite number)"},
        {{"--critical-cpu=1e999"}, "argument --critical-cpu: invalid float value: '1e999' (not a finite number)"},
    };
    for (const auto& [args, error] : cases) {
        // With --count 1 a single run is enough to alert, so the 200.0 in the fixture would show
        // in the result if the bad threshold were accepted.
        std::vector<std::string> all = {"--test", canned("several"), "--count", "1"};
        all.insert(all.end(), args.begin(), args.end());
        harness::check_usage_error(harness::run_plugin("container-top", all), "container-top", error);
    }
}

// The processor share of each container alerts only when each of its newest
// COUNT runs reached the threshold (at or above). Each scenario is a series
// of runs with --count 3 in one history.
struct Step {
    // Name, CPU and memory of each listed container. The scenarios keep memory at 1.00, so the
    // exit code depends on the CPU history alone.
    std::vector<std::tuple<std::string, std::string, std::string>> containers;
    std::string cpu_cell_of_a;  // the CPU cell of container "a" in the table
    // The exit code covers all containers of the run, so it can be 2 while the cell of "a" shows
    // no state.
    int code;
};
struct Scenario {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits,
    // without blanks.
    const char* name;
    // Run in this order on one history; each expectation depends on the steps before it.
    std::vector<Step> steps;
};
// In TwoOfThreeAtCritAllThreeAtWarn the runs 95, 80, 95 reach 90 only twice but 80 three times,
// hence WARNING. In BreachStaysCritWhenContainersGo the fourth run lists one container, so the
// general window shrinks from 9 rows to 3, two of which belong to "b" and "c". The fifth run is
// still CRITICAL only because the newest three rows of "a" are kept besides that window. In
// OldBreachDoesNotAlertOnceTheNewestRunIsLow the wider window still holds the three old 95s, but
// the newest three runs are 95, 95 and 1.
const Scenario SCENARIOS[] = {
    {"ThreeRunsAtCrit",
     {{{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "90.00", "1.00"}}, "90.0", 0},
      {{{"a", "99.00", "1.00"}}, "99.0 [CRITICAL]", 2},
      {{{"a", "10.00", "1.00"}}, "10.0", 0}}},
    {"TwoOfThreeAtCritAllThreeAtWarn",
     {{{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "80.00", "1.00"}}, "80.0", 0},
      {{{"a", "95.00", "1.00"}}, "95.0 [WARNING]", 1}}},
    {"TwoOfThreeAtCritOneBelowWarn",
     {{{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "79.90", "1.00"}}, "79.9", 0},
      {{{"a", "95.00", "1.00"}}, "95.0", 0}}},
    {"AnotherContainersRunsDoNotCount",
     {{{{"a", "95.00", "1.00"}, {"b", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}, {"b", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "10.00", "1.00"}, {"b", "95.00", "1.00"}}, "10.0", 2}}},
    {"BreachStaysCritWhenMoreContainersCome",
     {{{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}}, "95.0 [CRITICAL]", 2},
      {{{"a", "95.00", "1.00"}, {"b", "1.00", "1.00"}}, "95.0 [CRITICAL]", 2},
      {{{"a", "95.00", "1.00"}, {"b", "1.00", "1.00"}, {"c", "1.00", "1.00"}}, "95.0 [CRITICAL]", 2}}},
    {"BreachStaysCritWhenContainersGo",
     {{{{"a", "95.00", "1.00"}, {"b", "1.00", "1.00"}, {"c", "1.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}, {"b", "1.00", "1.00"}, {"c", "1.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}, {"b", "1.00", "1.00"}, {"c", "1.00", "1.00"}}, "95.0 [CRITICAL]", 2},
      {{{"a", "95.00", "1.00"}}, "95.0 [CRITICAL]", 2},
      {{{"a", "95.00", "1.00"}}, "95.0 [CRITICAL]", 2}}},
    {"OldBreachDoesNotAlertOnceTheNewestRunIsLow",
     {{{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}}, "95.0", 0},
      {{{"a", "95.00", "1.00"}}, "95.0 [CRITICAL]", 2},
      {{{"a", "1.00", "1.00"}, {"b", "1.00", "1.00"}, {"c", "1.00", "1.00"}}, "1.0", 0}}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// Scenario. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ContainerTopBreach : public testing::TestWithParam<Scenario> {};

TEST_P(ContainerTopBreach, PerContainer) {
    // Created once per scenario and outside the loop: the steps build on each other, while
    // scenarios do not see each other's rows.
    const harness::TempDir tmpdir;
    int n = 0;
    for (const auto& step : GetParam().steps) {
        const auto r = run(tmpdir, listing(step.containers), {"--count", "3"});
        const std::string label = "run " + std::to_string(++n) + ":\n" + r.out;
        EXPECT_EQ(r.code, step.code) << label;
        // The line break ties the match to the start of a table row, and "a" is padded to the nine
        // characters of the heading "Container".
        EXPECT_NE(r.out.find("\na         ! " + step.cpu_cell_of_a + " "), std::string::npos) << label;
    }
}

// Names each instance after its scenario, for example
// Scenarios/ContainerTopBreach.PerContainer/ThreeRunsAtCrit, instead of by index.
INSTANTIATE_TEST_SUITE_P(Scenarios, ContainerTopBreach, testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerTop, KeepsCountRunsOfEveryListedContainer) {
    const harness::TempDir tmpdir;
    // Three runs with --count 2: the window is 2 x 3 = 6 rows, so the three rows with 10.0 have to
    // go.
    for (const char* cpu : {"10.00", "20.00", "30.00"})
        ASSERT_EQ(run(tmpdir, listing({{"a", cpu, "1.00"}, {"b.1.x", cpu, "1.00"}, {"c", cpu, "1.00"}}),
                      {"--count", "2"}).code, 0);
    // "b.1.x" is stored as "b.1", because the history uses the same shortened name as the table.
    EXPECT_EQ(history(tmpdir), json::parse(R"([{"container": "a", "processor_load": 20.0},
                                                {"container": "b.1", "processor_load": 20.0},
                                                {"container": "c", "processor_load": 20.0},
                                                {"container": "a", "processor_load": 30.0},
                                                {"container": "b.1", "processor_load": 30.0},
                                                {"container": "c", "processor_load": 30.0}])"));
    // Fewer containers: the window holds two rows, and "a" keeps its two runs.
    ASSERT_EQ(run(tmpdir, listing({{"a", "40.00", "1.00"}}), {"--count", "2"}).code, 0);
    // The newest two rows are "c" 30.0 and "a" 40.0; the newest two of "a" are 30.0 and 40.0.
    // Together that makes three rows, and "b.1" is gone.
    EXPECT_EQ(history(tmpdir), json::parse(R"([{"container": "a", "processor_load": 30.0},
                                                {"container": "c", "processor_load": 30.0},
                                                {"container": "a", "processor_load": 40.0}])"));
    // A row that cannot be read still counts for the size of the window.
    ASSERT_EQ(run(tmpdir, listing({{"a", "50.00", "1.00"}}) + "x y\n", {"--count", "2"}).code, 0);
    // "x y" has too few words to be judged but makes two listed rows, so the window is 2 x 2 = 4.
    // Counted without it, the window would be 2 and only the 40.0 and 50.0 of "a" would remain.
    EXPECT_EQ(history(tmpdir).size(), 4u);
}

TEST(ContainerTop, HistoryThatCannotBeOpened) {
    const harness::TempDir tmpdir;
    // A directory under the database's name makes opening fail regardless of the user's
    // permissions.
    ASSERT_EQ(::mkdir((tmpdir.path() + "/" + DB_FILE).c_str(), 0700), 0);
    const auto r = run(tmpdir, listing({{"a", "1.00", "1.00"}}), {"--always-ok"});
    // rfind with position 0 tests for a prefix; the reason after "failed" is left open.
    EXPECT_EQ(r.out.rfind("Connecting to DB " + tmpdir.path() + "/" + DB_FILE + " failed", 0), 0u) << r.out;
    EXPECT_EQ(r.code, 3);
}

// `docker info` and `docker stats --no-stream` from a docker first on PATH.
TEST(ContainerTop, AsksDocker) {
    using harness::Reply;
    const std::vector<std::string> INFO = {"info"}, STATS = {"stats", "--no-stream"};
    const Reply info{.args = INFO, .out_file = harness::fixture("container-engine", "docker-info")};
    // The fixture stands for a host with 8 CPUs, so 200.00 becomes 25.0 and 0.80 becomes 0.1,
    // while memory is not divided. "web" comes first here to show that the output is sorted.
    const Reply stats{.args = STATS, .out = listing({{"web", "200.00", "19.93"}, {"db", "0.80", "3.00"}})};
    struct DockerCase {
        const char* name;
        std::vector<Reply> replies;
        std::string out;
        int code;
        // On by default, so the failing cases also prove that the option does not hide them; the
        // first case passes an empty list to run without it.
        std::vector<std::string> args = {"--always-ok"};
    };
    // Where docker info fails, the stats reply is offered but not needed, since the plugin ends
    // before it asks. Standard error is printed ahead of standard output, and line breaks inside
    // either are spelled out as "\n", so that only the break between the two is real.
    const DockerCase cases[] = {
        {"processor shares over the host's CPUs",
         {info, stats},
         "Everything is ok.\n"
         "\n"
         "Container ! CPU % ! Mem % \n"
         "----------+-------+-------\n"
         "db        ! 0.1   ! 3.0   \n"
         "web       ! 25.0  ! 19.93|'cpu'=8;;;0; 'db_processor_load'=0.1%;80;90;0;100 "
         "'db_mem_usage'=3.0%;90;95;0;100 'web_processor_load'=25.0%;80;90;0;100 "
         "'web_mem_usage'=19.93%;90;95;0;100\n",
         0,
         {}},
        {"docker info fails: CRIT with both outputs, --always-ok does not apply",
         {{.args = INFO, .out = "Server:\n", .err = "Cannot connect to the Docker daemon\n", .code = 1}, stats},
         "Cannot connect to the Docker daemon\nServer:\n",
         2},
        {"no CPUs line",
         {{.args = INFO, .out = "Server:\n"}, stats},
         "Unable to compute docker info\n"
         "\n"
         "std::invalid_argument: docker info has no line \"CPUs: ...\"\n",
         3},
        {"CPUs that are no count",
         {{.args = INFO, .out = " CPUs: 0\n"}, stats},
         "Unable to compute docker info\n"
         "\n"
         "std::invalid_argument: docker info reports \"CPUs: 0\", which is no number of CPUs\n",
         3},
        {"docker stats writes to stderr",
         {info, {.args = STATS, .err = "permission denied while trying to connect\n"}},
         "permission denied while trying to connect\n",
         3},
        {"the outputs of docker info, each on one line",
         {{.args = INFO, .out = "Client:\n Context: default\n", .err = "\x1b[31mfailed\nfor good\n", .code = 1}, stats},
         "\\x1b[31mfailed\\nfor good\nClient:\\n Context: default\n",
         2},
    };
    for (const auto& c : cases) {
        // New for each case, so replies set for one case cannot answer another.
        const harness::FakeTools tools;
        tools.replies("docker", c.replies);
        harness::check_case("container-top", {c.name, c.args, c.out, c.code}, tools.options());
    }
}

TEST(ContainerTop, WithoutDocker) {
    const harness::TempDir empty;
    // Only PATH points to the empty directory; the shell itself is started as /bin/sh and reports
    // the missing command.
    const auto r = harness::run_plugin("container-top", {}, {.env = {{"PATH", empty.path()}}});
    // This is the wording of dash as /bin/sh. It arrives as standard error of a failed docker
    // info, which the plugin ends as CRITICAL.
    EXPECT_EQ(r.out, "/bin/sh: 1: docker: not found\n");
    EXPECT_EQ(r.code, 2);

    // The docker client without a daemon, where one is installed.
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string docker = std::string(dir) + "/docker";
        if (::access(docker.c_str(), X_OK) != 0) continue;
        // No daemon listens on this path, so the result does not depend on one running on the
        // host.
        const std::string socket = "unix://" + empty.path() + "/docker.sock";
        const auto real = harness::run_plugin(
            "container-top", {}, {.env = {{"PATH", std::string(dir) + ":/usr/bin:/bin"}, {"DOCKER_HOST", socket}}});
        const std::string start =
            "Cannot connect to the Docker daemon at " + socket + ". Is the docker daemon running?\nClient:\\n";
        // What follows "Client:" varies with the installed client and is not compared.
        EXPECT_EQ(real.out.substr(0, start.size()), start) << real.out;
        EXPECT_EQ(real.code, 2);
    }
}

}  // namespace
