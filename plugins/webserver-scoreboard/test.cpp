/*
 * Runs the scoreboard plugin as a program and compares its output and exit code, first on status
 * pages written to files, then against a real Apache. Since the plugin reports differences between
 * runs, most of the tests are sequences: they share one temporary directory, where the plugin
 * keeps its cache, and feed it pages whose counters move by known amounts. The expected texts are
 * assembled from shared pieces for the workers, the table and the perfdata, so a change of format
 * has to be made in those pieces. The remaining tests cover pages without extended status,
 * malformed pages and a cache that refuses to be read or written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/net/url.hpp"
#include "testing/apache.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "webserver-scoreboard";
// Has to equal the file name in the plugin, because the tests look for this file, damage it and
// remove it.
constexpr const char* CACHE = "quorvane-monitoring-plugins-webserver-scoreboard.db";

// A status page with extended status as Apache writes it ("?auto"), with the
// counters a test moves.
struct Page {
    // At these defaults the server has been up for 1000 s; later pages of a sequence have to raise
    // the counters from here to count as progress.
    long long uptime = 1000;
    long long accesses = 100;
    long long kbytes = 50;
    // With nullopt the "Total Duration" line is left out of the page, and the plugin then stops at
    // the traffic line.
    std::optional<long long> duration_ms = 2000;
    // Twenty slots, one of them 'W'. The plugin counts these letters but takes busy and idle from
    // their own lines, so a test that changes the scoreboard has to change those two fields with
    // it.
    std::string scoreboard = "_W__________________";
    long long busy = 1;
    long long idle = 19;
    std::string tail;  // lines after the scoreboard
};

// The uptime is written to two lines of the page, of which the plugin reads "Uptime". The load,
// connection and process values are fixed, so the expected tables can hold them as literals.
std::string text_of(const Page& p) {
    return fmt::format(
        "web1.example.com\n"
        "ServerVersion: Apache/2.4.62 (Debian) mod_qos/11.63\n"
        "ServerMPM: event\n"
        "Server Built: 2024-07-05T18:24:03\n"
        "CurrentTime: Tuesday, 09-Apr-2024 10:00:00 CEST\n"
        "RestartTime: Tuesday, 09-Apr-2024 09:43:20 CEST\n"
        "ParentServerConfigGeneration: 3\n"
        "ParentServerMPMGeneration: 2\n"
        "ServerUptimeSeconds: {0}\n"
        "Load1: 0.52\n"
        "Load5: 0.41\n"
        "Load15: 0.30\n"
        "Total Accesses: {1}\n"
        "Total kBytes: {2}\n"
        "{3}"
        "CPULoad: .075\n"
        "Uptime: {0}\n"
        "ReqPerSec: .1\n"
        "BusyWorkers: {4}\n"
        "IdleWorkers: {5}\n"
        "Processes: 2\n"
        "Stopping: 0\n"
        "ConnsTotal: 4\n"
        "ConnsAsyncWriting: 1\n"
        "ConnsAsyncKeepAlive: 2\n"
        "ConnsAsyncClosing: 0\n"
        "Scoreboard: {6}\n"
        "{7}",
        p.uptime, p.accesses, p.kbytes, p.duration_ms ? fmt::format("Total Duration: {}\n", *p.duration_ms) : "",
        p.busy, p.idle, p.scoreboard, p.tail);
}

// The workers' performance data of the default page (1 of 20 busy).
const std::string WORKERS =
    "'WorkerUsagePercentage'=5.0%;80;95;0;100 'BusyWorkers'=1;;;0; 'IdleWorkers'=19;;;0; "
    "'TotalWorkers'=20;;;0; 'workers_closing'=0;;;0;20 'workers_dns'=0;;;0;20 "
    "'workers_finishing'=0;;;0;20 'workers_free'=0;;;0;20 'workers_idle'=0;;;0;20 "
    "'workers_keepalive'=0;;;0;20 'workers_logging'=0;;;0;20 'workers_reading'=0;;;0;20 "
    "'workers_replying'=1;;;0;20 'workers_starting'=0;;;0;20 'workers_waiting'=19;;;0;20";

// 76 of 80 slots busy: 95.0 %.
const std::string BUSY_SCOREBOARD = std::string(40, 'W') + std::string(30, 'R') + "KKKKGG" + "____";
// The letters add up as 40 W, 30 R, 4 K, 2 G and 4 waiting slots. The first four groups make the
// 76 busy ones, and 76 / 80 meets the critical threshold of 95 exactly.
const std::string BUSY_WORKERS =
    "'WorkerUsagePercentage'=95.0%;80;95;0;100 'BusyWorkers'=76;;;0; 'IdleWorkers'=4;;;0; "
    "'TotalWorkers'=80;;;0; 'workers_closing'=0;;;0;80 'workers_dns'=0;;;0;80 "
    "'workers_finishing'=2;;;0;80 'workers_free'=0;;;0;80 'workers_idle'=0;;;0;80 "
    "'workers_keepalive'=4;;;0;80 'workers_logging'=0;;;0;80 'workers_reading'=30;;;0;80 "
    "'workers_replying'=40;;;0;80 'workers_starting'=0;;;0;80 'workers_waiting'=4;;;0;80";

// The steps are the plugin's: 1 for no stored counters, 2 for counters that did not move forward,
// 3 for no stored request time, 4 for a request time that did not grow. The perfdata stays that of
// the workers in all four.
std::string waiting(int step, const std::string& workers = WORKERS) {
    return fmt::format("Waiting for more data ({}).|{}\n", step, workers);
}

// One run of the plugin: the page it reads, the whole output expected and the exit code, which is
// 0 unless the workers are over a threshold.
struct Step {
    Page page;
    std::string out;
    int code = 0;
};

// The arguments are the same for all the runs of a sequence; check_sequence adds the page of the
// step.
struct Sequence {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

// Runs the steps one after the other with one temporary directory, so each
// run finds what the one before it left in the cache.
void check_sequence(const Sequence& s) {
    // Two directories, so that the page files do not lie beside the cache. Both are new for each
    // sequence, which therefore starts without stored values.
    harness::TempDir tmp, pages;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const std::string page = pages.write(fmt::format("page-{}.txt", i), text_of(s.steps[i].page));
        std::vector<std::string> args = s.args;
        args.insert(args.end(), {"--test", page + ",,0"});
        // Kept in a variable because the case takes a plain pointer to the name, which has to stay
        // valid during the check.
        const std::string name = fmt::format("{}, run {}", s.name, i + 1);
        harness::check_case(PLUGIN, {name.c_str(), args, s.steps[i].out, s.steps[i].code}, {.tmpdir = tmp.path()});
    }
}

// The moving values follow from the second and third page of the test below: 1120 - 1060 = 60 s is
// "1m", 400 - 160 = 240 requests, (1134 - 110) * 1024 = 1048576 bytes is "1.0MiB", and 2512 - 2500
// ms is "12ms". The uptime is the absolute 1120 s, 18m 40s.
const std::string FULL_TABLE_HEAD =
    "Key                            ! Value                                \n"
    "-------------------------------+--------------------------------------\n"
    "Current Time                   ! Tuesday, 09-Apr-2024 10:00:00 CEST   \n"
    "Restart Time                   ! Tuesday, 09-Apr-2024 09:43:20 CEST   \n"
    "Check Interval                 ! 1m                                   \n"
    "Uptime                         ! 18m 40s                              \n"
    "Connections                    ! 4                                    \n"
    "  Async Writing                ! 1                                    \n"
    "  Async KeepAlive              ! 2                                    \n"
    "  Async Closing                ! 0                                    \n"
    "Requests                       ! 240.0                                \n"
    "Bytes                          ! 1.0MiB                               \n"
    "Request Duration               ! 12ms                                 \n"
    "Load1                          ! 0.52                                 \n"
    "Load5                          ! 0.41                                 \n"
    "Load15                         ! 0.30                                 \n"
    "Processes                      ! 2                                    \n"
    "  Stopping                     ! 0                                    \n";

// The server version is the widest value and sets the width of the column. The last row ends
// without padding or line break, since the bar of the perfdata follows it.
const std::string FULL_TABLE_TAIL =
    "Parent Server ConfigGeneration ! 3                                    \n"
    "Parent Server MPMGeneration    ! 2                                    \n"
    "Server Name                    ! web1.example.com                     \n"
    "Server MPM                     ! event                                \n"
    "Server Version                 ! Apache/2.4.62 (Debian) mod_qos/11.63 \n"
    "Server Built                   ! 2024-07-05T18:24:03";

// Starts with a blank because it is appended to the workers' perfdata, which ends without one. The
// last value is the unrounded result of 2.512 - 2.5 in floating point, so a change in how the
// plugin computes the difference can show up here.
const std::string FULL_PERFDATA_TAIL =
    " 'Accesses'=240;;;0; 'Bytes'=1048576B;;;0; 'CPULoad'=.075;;;0; 'Uptime'=1120s;;;0; "
    "'ConnsAsyncClosing'=0;;;0; 'ConnsAsyncKeepAlive'=2;;;0; 'ConnsAsyncWriting'=1;;;0; "
    "'ConnsTotal'=4;;;0; 'Load1'=0.52;;;0; 'Load5'=0.41;;;0; 'Load15'=0.30;;;0; "
    "'ParentServerConfigGeneration'=3;;;0; 'ParentServerMPMGeneration'=2;;;0; 'Processes'=2;;;0; "
    "'Stopping'=0;;;0; 'Total Duration'=0.01200000000000001s;;;0;\n";

// Three runs: the first stores uptime, accesses and bytes, the second the
// request time, the third shows everything as differences since the second.
TEST(WebserverScoreboard, ThreeRunsToTheFullOutput) {
    // This request time of 2000 ms takes no part in the result: the first run stops before it
    // stores one, and the 2500 ms of the second page become the base.
    const Page first{.uptime = 1000, .accesses = 100, .kbytes = 50, .duration_ms = 2000};
    const Page second{.uptime = 1060, .accesses = 160, .kbytes = 110, .duration_ms = 2500};
    const Page third{.uptime = 1120, .accesses = 400, .kbytes = 1134, .duration_ms = 2512};
    // Takes the page by value, so first, second and third stay usable for the sequence with idle
    // workers.
    auto busy = [](Page p) {
        p.scoreboard = BUSY_SCOREBOARD;
        p.busy = 76;
        p.idle = 4;
        return p;
    };
    // With 76 of 80 busy the waiting runs exit with 2 as well. The always-ok sequence needs a
    // single run to show that the exit code drops to 0 while the perfdata stays the same.
    const Sequence sequences[] = {
        {"workers at ease",
         {},
         {{first, waiting(1)},
          {second, waiting(3)},
          {third,
           "web1.example.com: 1/20 workers busy (5.0%; 0 \"G\"), 19 idle, 0 free; 240.0 accesses, 1.0MiB "
           "traffic; Up 18m 40s\n\n" +
               FULL_TABLE_HEAD +
               "Workers Total                  ! 20                                   \n"
               "  Busy                         ! 1                                    \n"
               "  Idle                         ! 19                                   \n"
               "  Usage (%)                    ! 5.0                                  \n" +
               FULL_TABLE_TAIL + "|" + WORKERS + FULL_PERFDATA_TAIL}}},
        // Every run carries the state of the workers, the waiting ones too.
        {"95 % busy",
         {},
         {{busy(first), waiting(1, BUSY_WORKERS), 2},
          {busy(second), waiting(3, BUSY_WORKERS), 2},
          {busy(third),
           "web1.example.com: 76/80 workers busy (95.0% [CRITICAL]; 2 \"G\"), 4 idle, 0 free; 240.0 accesses, "
           "1.0MiB traffic; Up 18m 40s\n\n" +
               FULL_TABLE_HEAD +
               "Workers Total                  ! 80                                   \n"
               "  Busy                         ! 76                                   \n"
               "  Idle                         ! 4                                    \n"
               "  Usage (%)                    ! 95.0 [CRITICAL]                      \n" +
               FULL_TABLE_TAIL + "|" + BUSY_WORKERS + FULL_PERFDATA_TAIL,
           2}}},
        {"95 % busy, always ok",
         {"--always-ok"},
         {{busy(first),
           "Waiting for more data (1). (always ok)|" + BUSY_WORKERS + "\n", 0}}},
    };
    for (const auto& s : sequences) check_sequence(s);
}

// Covers each reason to wait, and the run after it where the plugin has to recover.
TEST(WebserverScoreboard, WaitingForMoreData) {
    // Without request times the second run is already the final one, which keeps these sequences
    // short.
    const Page base{.duration_ms = std::nullopt};
    // Adds to the page it is given and not to the step before. After later(base, 60, 0, 0) the
    // page later(base, 120, 1, 0) is thus 60 s and one request further on.
    auto later = [](Page p, long long seconds, long long accesses, long long kbytes) {
        p.uptime += seconds;
        p.accesses += accesses;
        p.kbytes += kbytes;
        return p;
    };
    // A format string put together at run time, hence fmt::runtime where it is used. The workers'
    // text holds no braces, so it can be embedded as it is. The first three places take the
    // readable values, the last three the raw ones: 2048 kBytes appear as "2.0MiB" and as 2097152.
    const std::string middle =
        "1/20 workers busy (5.0%; 0 \"G\"), 19 idle, 0 free; {} accesses, {} traffic; Up {}|" + WORKERS +
        " 'Accesses'={};;;0; 'Bytes'={}B;;;0; 'CPULoad'=.075;;;0; 'Uptime'={}s;;;0;\n";
    // Below the default page in all its counters, as after a restart: 30 - 1000 gives a negative
    // interval and one waiting run. The next page is 30 s later with 3 more requests and no more
    // kBytes, which is enough for a result with "0.0B".
    const Page restarted{.uptime = 30, .accesses = 3, .kbytes = 2, .duration_ms = std::nullopt};
    // later() does not touch the request time, so the third run finds 2.0 - 2.0 = 0 s and stops at
    // step 4.
    const Page durations{.duration_ms = 2000};
    const Sequence sequences[] = {
        {"without request times the second run shows the traffic",
         {},
         {{base, waiting(1)},
          {later(base, 3600, 1200000, 2048),
           fmt::format(fmt::runtime(middle), "1.2M", "2.0MiB", "1h 16m", 1200000, 2097152, 4600)}}},
        {"a restart waits once",
         {},
         {{base, waiting(1)},
          {restarted, waiting(2)},
          {later(restarted, 30, 3, 0), fmt::format(fmt::runtime(middle), "3.0", "0.0B", "1m", 3, 0, 60)}}},
        {"no request since the last run",
         {},
         {{base, waiting(1)}, {later(base, 60, 0, 0), waiting(2)}, {later(base, 120, 1, 0), fmt::format(fmt::runtime(middle), "1.0", "0.0B", "18m 40s", 1, 0, 1120)}}},
        {"the same second",
         {},
         {{base, waiting(1)}, {later(base, 0, 5, 5), waiting(2)}}},
        {"fewer bytes than before",
         {},
         {{base, waiting(1)}, {later(base, 60, 5, -1), waiting(2)}}},
        {"request time that did not grow",
         {},
         {{durations, waiting(1)},
          {later(durations, 60, 5, 5), waiting(3)},
          {later(durations, 120, 10, 10), waiting(4)}}},
    };
    for (const auto& s : sequences) check_sequence(s);
}

// The server's name is the last line without ": ", but never the line that
// opens the TLS session cache block.
TEST(WebserverScoreboard, ServerName) {
    // The first line has no ": " and would pass for a server name; the lines after it are ordinary
    // key and value pairs.
    const std::string tls =
        "TLSSessionCacheStatus\nCacheType: SHMCB\nCacheSharedMemory: 512000\nCacheCurrentEntries: 0\n"
        "CacheIndexUsage: 0%\n";
    // Pairs of the lines appended to the page and the name expected. In the second pair
    // "b;system.load: 0.52" comes last but contains ": ", so it does not replace web2.example.com.
    const std::pair<std::string, std::string> cases[] = {
        {tls, "web1.example.com"},
        {tls + "web2.example.com\nb;system.load: 0.52\n", "web2.example.com"},
        // Shown with its control characters visible, so it cannot drive a terminal.
        {"web\x1b[2J\x07.example.com\n", "web\\x1b[2J\\x07.example.com"},
    };
    for (const auto& [tail, name] : cases) {
        // The same counters as in the three-run test, since the name appears only in the full
        // output.
        Page first{.tail = tail}, second{.uptime = 1060, .accesses = 160, .kbytes = 110, .duration_ms = 2500, .tail = tail},
            third{.uptime = 1120, .accesses = 400, .kbytes = 1134, .duration_ms = 2512, .tail = tail};
        harness::TempDir tmp, pages;
        // Declared outside the loop because the checks look at the result of the third run; the
        // two before it just fill the cache.
        harness::RunResult r;
        for (const Page& p : {first, second, third}) {
            // The file is overwritten for each run, which works because a run has ended before the
            // next page is written.
            const std::string page = pages.write("page.txt", text_of(p));
            r = harness::run_plugin(PLUGIN, {"--test", page + ",,0"}, {.tmpdir = tmp.path()});
        }
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with(name + ": 1/20 workers busy")) << r.out;
        // The blank after the name makes sure the cell ends there, so a longer name that begins
        // the same way would not match.
        EXPECT_NE(r.out.find("Server Name                    ! " + name + " "), std::string::npos) << r.out;
    }
}

// The page lacks "Uptime", so the workers are the whole result and a single run per case is
// enough.
TEST(WebserverScoreboard, WithoutExtendedStatus) {
    const std::string page = harness::fixture(PLUGIN, "no-uptime.txt") + ",,0";
    // Leaves out the usage value, because its perfdata repeats the thresholds and those differ
    // from case to case.
    const std::string workers =
        "'BusyWorkers'=6;;;0; 'IdleWorkers'=10;;;0; 'TotalWorkers'=20;;;0; 'workers_closing'=1;;;0;20 "
        "'workers_dns'=0;;;0;20 'workers_finishing'=2;;;0;20 'workers_free'=4;;;0;20 'workers_idle'=0;;;0;20 "
        "'workers_keepalive'=1;;;0;20 'workers_logging'=0;;;0;20 'workers_reading'=1;;;0;20 "
        "'workers_replying'=2;;;0;20 'workers_starting'=0;;;0;20 'workers_waiting'=9;;;0;20\n";
    // The share is 6 of 20, 30.0 %. A critical threshold of 30 is met by equality and outranks the
    // warning at 25 that is met too.
    const harness::Case cases[] = {
        {"ok", {"--test", page},
         "6/20 workers busy (30.0%; 2 \"G\"), 10 idle, 4 free|'WorkerUsagePercentage'=30.0%;80;95;0;100 " + workers,
         0},
        {"warn", {"--test", page, "-w", "25"},
         "6/20 workers busy (30.0% [WARNING]; 2 \"G\"), 10 idle, 4 free|'WorkerUsagePercentage'=30.0%;25;95;0;100 " +
             workers,
         1},
        {"crit at the threshold", {"--test", page, "--warning", "25", "--critical", "30"},
         "6/20 workers busy (30.0% [CRITICAL]; 2 \"G\"), 10 idle, 4 free|"
         "'WorkerUsagePercentage'=30.0%;25;30;0;100 " +
             workers,
         2},
        {"always ok", {"--test", page, "-c", "30", "--always-ok"},
         "6/20 workers busy (30.0% [CRITICAL]; 2 \"G\"), 10 idle, 4 free (always ok)|"
         "'WorkerUsagePercentage'=30.0%;80;30;0;100 " +
             workers,
         0},
    };
    for (const auto& c : cases) {
        // An empty directory per case, so a cache file found afterwards can only come from this
        // run.
        harness::TempDir tmp;
        harness::check_case(PLUGIN, c, {.tmpdir = tmp.path()});
        EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/" + CACHE)) << c.name << ": the cache is not touched";
    }
}

TEST(WebserverScoreboard, MalformedPages) {
    // Replaces the first occurrence of from in the default page. The text has to be there: if
    // find() fails, replace() throws std::out_of_range and the test breaks off.
    auto with = [](const std::string& from, const std::string& to) {
        std::string page = text_of(Page{});
        page.replace(page.find(from), from.size(), to);
        return page;
    };
    // The empty scoreboard is followed by another line on purpose: the plugin strips the page as a
    // whole, and at its end the blank after "Scoreboard:" would be lost. The kBytes case takes
    // 9007199254740993, which times 1024 exceeds what a long long holds.
    const std::pair<std::string, std::string> cases[] = {
        {with("Load1: 0.52", "Load1: 0.52: 0.50"),
         "Malformed Apache server info.\n\n"
         "std::invalid_argument: the line \"Load1: 0.52: 0.50\" holds more than one \": \"\n"},
        {with("Scoreboard: _W__________________\n", "Scoreboard: \nb;system.load: 0.52\n"),
         "Malformed Apache server info.\n"},
        {with("BusyWorkers: 1\n", ""), "lib::jsonpath::Missing: missing \"BusyWorkers\" in the answer\n"},
        {with("Total kBytes: 50\n", ""), "lib::jsonpath::Missing: missing \"Total kBytes\" in the answer\n"},
        {with("Scoreboard: _W__________________\n", ""),
         "lib::jsonpath::Missing: missing \"Scoreboard\" in the answer\n"},
        {with("Total Accesses: 100", "Total Accesses: many"),
         "std::invalid_argument: \"Total Accesses\" is not a whole number: \"many\"\n"},
        {with("IdleWorkers: 19", "IdleWorkers: 1.5"),
         "std::invalid_argument: \"IdleWorkers\" is not a whole number: \"1.5\"\n"},
        {with("Total Duration: 2000", "Total Duration: 2 s"),
         "std::invalid_argument: \"Total Duration\" is not a number: \"2 s\"\n"},
        {with("Total kBytes: 50", "Total kBytes: 9007199254740993"),
         "std::out_of_range: \"Total kBytes\" is too large: \"9007199254740993\"\n"},
    };
    harness::TempDir pages;
    for (const auto& [page, out] : cases) {
        const std::string path = pages.write("page.txt", page);
        // No temporary directory is passed: these pages fail while they are parsed or their
        // counters are read, before the cache is opened.
        auto r = harness::run_plugin(PLUGIN, {"--test", path + ",,0"});
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.code, 3) << out;
    }
    // The scheme is refused before anything is fetched, so no server is needed here.
    auto r = harness::run_plugin(PLUGIN, {"--url", "ftp://localhost/server-status"});
    EXPECT_EQ(r.out, "--url parameter has to start with \"http://\" or https://\".\n");
    EXPECT_EQ(r.code, 3);
}

// A cache that does not work: every run waits, and says why.
TEST(WebserverScoreboard, CacheThatCannotBeUsed) {
    harness::TempDir tmp, pages;
    const std::string first = pages.write("first.txt", text_of(Page{})) + ",,0";
    const std::string second =
        pages.write("second.txt", text_of(Page{.uptime = 1060, .accesses = 160, .kbytes = 110, .duration_ms = 2500})) +
        ",,0";

    const std::string file = tmp.path() + "/" + CACHE;
    // Expects the waiting message of step 1 with the reason behind it and exit code 0: trouble
    // with the cache is told but does not change the state, which is that of the workers.
    auto waits_saying = [&](const std::string& why) {
        auto r = harness::run_plugin(PLUGIN, {"--test", first}, {.tmpdir = tmp.path()});
        EXPECT_EQ(r.out, "Waiting for more data (1). Cannot read the cache: " + why + "|" + WORKERS + "\n");
        EXPECT_EQ(r.code, 0);
    };
    // A file with the right name and mode but no SQLite content, so opening it fails.
    tmp.write(CACHE, "not a database\n", 0600);
    waits_saying("Connecting to DB " + file + " failed, Error: " + file + " is not a database");
    // Another user's file, as one left by a manual run as root is to the monitoring user.
    std::filesystem::remove(file);
    // A normal run creates a valid cache file first, so that its owner is the only thing wrong
    // with it afterwards.
    ASSERT_EQ(harness::run_plugin(PLUGIN, {"--test", first}, {.tmpdir = tmp.path()}).out, waiting(1));
    // Giving a file to another user takes root rights on Linux; without them the assertion stops
    // the test here.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // Run twice to show that the plugin neither replaces the file nor gets past the error on the
    // next run.
    for (int run = 0; run < 2; ++run)
        waits_saying("Connecting to DB " + file + " failed, Error: " + file + " is owned by another user");

    // Readable, but every write refused: the values of the first run stay.
    std::filesystem::remove(file);
    // Stores the counters of the first page, which the runs below have to find unchanged.
    ASSERT_EQ(harness::run_plugin(PLUGIN, {"--test", first}, {.tmpdir = tmp.path()}).out, waiting(1));
    {
        // The plugin opens the same file later, so the connection is confined to this block and
        // the trigger is committed before it ends.
        auto db = lib::db_sqlite::connect(tmp.path(), CACHE);
        ASSERT_TRUE(db.ok) << db.error;
        // REPLACE INTO counts as an insert for SQLite, so the trigger aborts the plugin's writes
        // while its reads go on working.
        ASSERT_TRUE(lib::db_sqlite::select(db.value, "CREATE TRIGGER refuse BEFORE INSERT ON cache "
                                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                        .ok);
        ASSERT_TRUE(lib::db_sqlite::commit(db.value).ok);
    }
    // Both runs stop at step 3: the counters of the first page are read and give a valid
    // difference, but no request time was ever stored. Had the first of these runs managed to
    // store its own counters, the second would find an interval of 1060 - 1060 = 0 and stop at
    // step 2.
    for (int run = 0; run < 2; ++run) {
        auto r = harness::run_plugin(PLUGIN, {"--test", second}, {.tmpdir = tmp.path()});
        // Both swaps of the run fail to write, but the note holds the first failure only. The SQL
        // text in it is compared up to the table name, so the column list may change.
        EXPECT_TRUE(r.out.starts_with("Waiting for more data (3). Cannot write the cache: Query failed: REPLACE "
                                      "INTO \"cache\""))
            << r.out;
        EXPECT_NE(r.out.find("Error: refused"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("|" + WORKERS + "\n")) << r.out;
    }
}

// ---------------------------------------------------------------------------
// Against the real server (testing/apache.py): a scoreboard of 20 slots, of
// which the plugin's own request keeps one busy.

// The value of `key` on the server's status page.
long long status_value(const std::string& key) {
    // This is a request of its own, so reading a value also moves the server's counters on. A
    // failed fetch throws and thereby fails the test that asked.
    auto page = lib::url::fetch(harness::apache().url("/server-status?auto"));
    if (!page.ok) throw std::runtime_error(page.error);
    // The views point into page.value, so page has to live until the number is converted. The 2
    // added to the key's length skips the ": ".
    for (std::string_view line : lib::txt::split_lines(page.value))
        if (line.starts_with(key + ": ")) return std::stoll(std::string(line.substr(key.size() + 2)));
    throw std::runtime_error("no " + key + " on the status page");
}

// Waits until the server's `key` has grown past `value` (every request for
// it adds to the request time, and the uptime grows by the second).
void await_growth(const std::string& key, long long value) {
    // Ten seconds bound the wait, so a counter that stands still fails the test instead of hanging
    // it. ASSERT_LT requires a function returning void and leaves only this helper; the calling
    // test goes on after such a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status_value(key) <= value) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << key << " stays at " << value;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Like the workers of the default page but with 5 as the warning threshold, which the test below
// passes with -w.
const std::string REAL_WORKERS =
    "'WorkerUsagePercentage'=5.0%;5;95;0;100 'BusyWorkers'=1;;;0; 'IdleWorkers'=19;;;0; "
    "'TotalWorkers'=20;;;0; 'workers_closing'=0;;;0;20 'workers_dns'=0;;;0;20 "
    "'workers_finishing'=0;;;0;20 'workers_free'=0;;;0;20 'workers_idle'=0;;;0;20 "
    "'workers_keepalive'=0;;;0;20 'workers_logging'=0;;;0;20 'workers_reading'=0;;;0;20 "
    "'workers_replying'=1;;;0;20 'workers_starting'=0;;;0;20 'workers_waiting'=19;;;0;20";

// The same three stages as on the page files, but with counters that move by themselves, so the
// third run is checked by pattern and by its fixed values.
TEST(WebserverScoreboardRealApache, ThreeRuns) {
    harness::TempDir tmp;
    const std::string url = harness::apache().url("/server-status");
    // One busy worker of 20 is 5 %: a warning from the first run on.
    const std::vector<std::string> args = {"--url", url, "-w", "5"};

    harness::check_case(PLUGIN, {"first run", args, "Waiting for more data (1).|" + REAL_WORKERS + "\n", 1},
                        {.tmpdir = tmp.path()});
    // The second run needs an uptime at least one second higher, or it would stop at step 2. The
    // requests made while waiting also raise the access count, which has to grow as well.
    await_growth("Uptime", status_value("Uptime"));
    harness::check_case(PLUGIN, {"second run", args, "Waiting for more data (3).|" + REAL_WORKERS + "\n", 1},
                        {.tmpdir = tmp.path()});
    // Read after the second run, so it is at least as high as the value that run stored. Waiting
    // until it is exceeded guarantees a positive difference in the third run, which would
    // otherwise stop at step 4.
    const long long duration = status_value("Total Duration");
    await_growth("Uptime", status_value("Uptime"));
    await_growth("Total Duration", duration);

    auto r = harness::run_plugin(PLUGIN, args, {.tmpdir = tmp.path()});
    EXPECT_EQ(r.code, 1) << r.out;
    // Requests, traffic and uptime depend on how long the waiting took, so they are matched by
    // form; the workers and the state are fixed.
    auto summary = lib::txt::compile_regex(
        R"(127\.0\.0\.1: 1/20 workers busy \(5\.0% \[WARNING\]; 0 "G"\), 19 idle, 0 free; [0-9.]+K? accesses, )"
        R"([0-9.]+[KM]?i?B traffic; Up \S+( \S+)?\n\n)");
    ASSERT_TRUE(summary.ok);
    EXPECT_TRUE(summary.value.match(r.out).has_value()) << r.out;

    // The table's rows, in order, and the values that do not move.
    std::vector<std::string> keys;
    // Cuts off the perfdata at the first bar. The table separates its columns with "!", so the cut
    // does not fall inside it.
    const std::string message = r.out.substr(0, r.out.find('|'));
    // Table rows are recognised by " ! ", which leaves out the headline and the dashed rule. Only
    // the right side of a key is stripped, since the leading blanks of the indented keys are part
    // of what is compared.
    for (std::string_view line : lib::txt::split_lines(message))
        if (auto bar = line.find(" ! "); bar != std::string_view::npos)
            keys.emplace_back(lib::txt::rstrip(line.substr(0, bar)));
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "Key", "Current Time", "Restart Time", "Check Interval", "Uptime", "Connections",
                        "  Async Writing", "  Async KeepAlive", "  Async Closing", "Requests", "Bytes",
                        "Request Duration", "Load1", "Load5", "Load15", "Processes", "  Stopping",
                        "Workers Total", "  Busy", "  Idle", "  Usage (%)", "Parent Server ConfigGeneration",
                        "Parent Server MPMGeneration", "Server Name", "Server MPM", "Server Version",
                        "Server Built"}));
    // The blank at the end of each row closes the value, so "20 " does not accept 200.
    for (const char* row : {"Workers Total                  ! 20 ", "  Usage (%)                    ! 5.0 [WARNING] ",
                            "Server Name                    ! 127.0.0.1 ", "Server MPM                     ! event "})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;

    // Fixes the names, their order and the units, and leaves open the numbers that vary between
    // runs. The request time may be a tiny fraction, hence the "e" and "-" allowed in its digits.
    auto perfdata = lib::txt::compile_regex(
        R"(\|'WorkerUsagePercentage'=5\.0%;5;95;0;100 .* )"
        R"('Accesses'=[0-9]+;;;0; 'Bytes'=[0-9]+B;;;0; 'CPULoad'=[0-9.]+;;;0; 'Uptime'=[0-9]+s;;;0; )"
        R"('ConnsAsyncClosing'=[0-9]+;;;0; 'ConnsAsyncKeepAlive'=[0-9]+;;;0; 'ConnsAsyncWriting'=[0-9]+;;;0; )"
        R"('ConnsTotal'=[0-9]+;;;0; )"
        R"('Load1'=[0-9.]+;;;0; 'Load5'=[0-9.]+;;;0; 'Load15'=[0-9.]+;;;0; 'ParentServerConfigGeneration'=1;;;0; )"
        R"('ParentServerMPMGeneration'=0;;;0; 'Processes'=2;;;0; 'Stopping'=0;;;0; 'Total Duration'=[0-9.e-]+s;;;0;\n)");
    ASSERT_TRUE(perfdata.ok) << perfdata.error;
    EXPECT_TRUE(perfdata.value.found_in(r.out)) << r.out;
}

// The first page fails on its HTTP status, and the message shows the "?auto" the plugin adds to
// the URL. The second is fetched without error but has no "Scoreboard: ", which the plugin checks
// on fetched pages before parsing them.
TEST(WebserverScoreboardRealApache, PagesThatAreNoStatusPage) {
    const auto& apache = harness::apache();
    const harness::Case cases[] = {
        {"missing page", {"--url", apache.url("/missing")},
         fmt::format("HTTP error \"404 Not Found\" while fetching {}?auto\n", apache.url("/missing")), 3},
        {"another module's page", {"--url", apache.url("/qos-status")}, "Malformed Apache server info.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

}  // namespace
