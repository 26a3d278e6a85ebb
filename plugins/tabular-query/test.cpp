/*
 * Runs the tabular-query plugin on a fixture of jobs and on small CSV files, and checks its output
 * and exit code, from judging and CSV reading to failures, HTTP with authentication, TLS, an SMB
 * share and runs racing for one database. jobs() supplies the arguments that local cases share.
 * Tests that look at the files left behind give the plugin a temporary directory of their own and
 * rebuild the file names from sha1sum just as the plugin does.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/samba.hpp"
#include "testing/tls.hpp"

namespace {

using json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// The counts expected below rest on this fixture: 12 rows under one header row, 4 of them with a
// status other than ok and 4 with more than 5 minutes.
const std::string JOBS = harness::fixture("tabular-query", "jobs.csv");
// SQLite takes only integers in an INTEGER PRIMARY KEY column, so a header of names cannot be
// loaded with these columns; jobs() therefore adds --skip-header.
const std::string COLUMNS = "id INTEGER PRIMARY KEY, job TEXT NOT NULL, status TEXT, minutes INTEGER";

Args jobs(Args more) {
    Args args = {"--filename", JOBS, "--columns-query", COLUMNS, "--skip-header"};
    // The extra arguments go last, so a repeated option wins over the one given here; the case of
    // the bad column list relies on that.
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The expected tables are compared to the blank: cells are padded to the column's width, though
// the very last one loses its padding, and an exclamation mark parts the columns, because a bar
// would begin the perfdata.
TEST(TabularQuery, JudgesQueries) {
    // A range of 10 allows 0 to 10, so 12 rows warn; rows 6 and 7 are left out of the table. With
    // both queries, 2 lies outside 0 to 0 and 4 outside 0 to 3, and the exit code is the worse
    // one, 2. In the last case 40 / 40 is 1 in SQLite's integer division, which -w 1 still allows.
    const harness::Case cases[] = {
        {"more than ten rows: the first and last five", jobs({"--warning-query", "SELECT id, job FROM data", "-w", "10"}),
         "12 results from warning query `SELECT id, job FROM data` [WARNING]\n"
         "\n"
         "Attention: Table below is truncated, showing the 5 first and the 5 last items.\n"
         "\n"
         "id ! job         \n"
         "---+-------------\n"
         "1  ! backup-web  \n"
         "2  ! backup-db   \n"
         "3  ! backup-mail \n"
         "4  ! sync-a      \n"
         "5  ! sync-b      \n"
         "8  ! report-2    \n"
         "9  ! report-3    \n"
         "10 ! clean-1     \n"
         "11 ! clean-2     \n"
         "12 ! clean-3"
         "|'cnt_warn'=12;;;; 'cnt_crit'=0;;;;\n",
         1},
        {"one cell is the value", jobs({"--critical-query", "SELECT count(*) AS n FROM data", "-c", "5"}),
         "12 results from critical query `SELECT count(*) AS n FROM data` [CRITICAL]\n"
         "\n"
         "n  \n"
         "---\n"
         "12"
         "|'cnt_warn'=0;;;; 'cnt_crit'=12;;;;\n",
         2},
        {"no rows is OK whatever the range",
         jobs({"--warning-query", "SELECT * FROM data WHERE minutes > 100", "-w", "1:"}),
         "0 results from warning query `SELECT * FROM data WHERE minutes > 100`|'cnt_warn'=0;;;; 'cnt_crit'=0;;;;\n", 0},
        {"both queries, rows of each",
         jobs({"--warning-query", "SELECT job, minutes FROM data WHERE minutes >= 12", "-w", "0",
               "--critical-query", "SELECT job, status FROM data WHERE status LIKE 'failed%'", "-c", "3"}),
         "2 results from warning query `SELECT job, minutes FROM data WHERE minutes >= 12` [WARNING] and 4 results "
         "from critical query `SELECT job, status FROM data WHERE status LIKE 'failed%'` [CRITICAL]\n"
         "\n"
         "job         ! minutes \n"
         "------------+---------\n"
         "backup-web  ! 12      \n"
         "backup-mail ! 40      \n"
         "\n"
         "job       ! status        \n"
         "----------+---------------\n"
         "backup-db ! failed        \n"
         "sync-b    ! failed        \n"
         "report-3  ! failed        \n"
         "clean-3   ! failed, twice|'cnt_warn'=2;;;; 'cnt_crit'=4;;;;\n",
         2},
        {"a blank warning query is none", jobs({"--warning-query", " ", "--critical-query", "SELECT 7 AS n", "-c", "5"}),
         "7 results from critical query `SELECT 7 AS n` [CRITICAL]\n\nn \n--\n7|'cnt_warn'=0;;;; 'cnt_crit'=7;;;;\n", 2},
        {"one value of 1 is singular", jobs({"--warning-query", "SELECT max(minutes) / 40 FROM data", "-w", "1"}),
         "1 result from warning query `SELECT max(minutes) / 40 FROM data`\n\nmax(minutes) / 40 \n------------------\n"
         "1|'cnt_warn'=1;;;; 'cnt_crit'=0;;;;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("tabular-query", c);
}

TEST(TabularQuery, ReaderSettingsAndHeader) {
    harness::TempDir dir;
    // The first delimiter stands inside quotes and belongs to the field, and a doubled quote
    // character inside quotes means one: the rows are a;1 and x, then b and say 'hi'.
    const std::string semi = dir.write("semi.csv", "'a;1';x\r\nb;'say ''hi'''\r\n");
    // Without --skip-header the header counts, so 12 rows become 13; the columns are TEXT so that
    // it can be loaded. No range is given, so the state is OK.
    const harness::Case cases[] = {
        {"the header row counts without --skip-header",
         {"--filename", JOBS, "--columns-query", "id TEXT, job TEXT", "--warning-query", "SELECT count(*) FROM data"},
         "13 results from warning query `SELECT count(*) FROM data`\n\ncount(*) \n---------\n13|'cnt_warn'=13;;;; 'cnt_crit'=0;;;;\n",
         0},
        {"delimiter, quote character and line ends",
         {"--filename", semi, "--columns-query", "a TEXT, b TEXT", "--delimiter", ";", "--quotechar", "'",
          "--newline", "\r\n", "--warning-query", "SELECT a, b FROM data"},
         "2 results from warning query `SELECT a, b FROM data`\n\na   ! b        \n----+----------\na;1 ! x        \n"
         "b   ! say 'hi'|'cnt_warn'=2;;;; 'cnt_crit'=0;;;;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("tabular-query", c);
}

TEST(TabularQuery, Failures) {
    harness::TempDir dir;
    const std::string words = dir.write("words.csv", "a\nb\n");
    // A case must get past the checks that come before its own: the source and protocol cases
    // carry a query, since a missing one is reported first.
    const harness::Case cases[] = {
        {"no query", {"--filename", JOBS, "--columns-query", COLUMNS}, "Nothing to check, no queries provided.\n", 3},
        {"blank queries are none", jobs({"--warning-query", "", "--critical-query", " \t"}),
         "Nothing to check, no queries provided.\n", 3},
        {"two sources", jobs({"--url", "http://127.0.0.1/x.csv", "--warning-query", "SELECT 1"}),
         "The --filename and -u / --url parameter are mutually exclusive. Please only use one.\n", 3},
        {"no source", {"--columns-query", COLUMNS, "--warning-query", "SELECT 1"},
         "Nothing to read, give --filename or -u / --url.\n", 3},
        {"no protocol", {"--url", "jobs.csv", "--columns-query", COLUMNS, "--warning-query", "SELECT 1"},
         "Could not parse the protocol of the url \"jobs.csv\".\n", 3},
        {"other protocol", {"--url", "ftp://host/jobs.csv", "--columns-query", COLUMNS, "--warning-query", "SELECT 1"},
         "The protocol \"ftp\" is not supported.\n", 3},
        {"a query that fails", jobs({"--warning-query", "SELECT nope FROM data"}),
         "Query failed: SELECT nope FROM data, Error: no such column: nope, Data: {}\n", 3},
        {"a bad column list", jobs({"--columns-query", "id INTEGER,,", "--warning-query", "SELECT 1"}),
         "Query failed: CREATE TABLE IF NOT EXISTS \"data\" (id INTEGER,,);, Error: near \",\": syntax error\n", 3},
        {"a missing file", {"--filename", dir.path() + "/none.csv", "--columns-query", "w TEXT", "--warning-query", "SELECT 1"},
         "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/none.csv\n", 3},
    };
    for (const auto& c : cases) harness::check_case("tabular-query", c);

    // LIMIT 1 matters: one row of one column makes the cell itself the value, and "a" is no
    // number. Without it, the two rows would be counted as 2.
    auto text = harness::run_plugin("tabular-query", {"--filename", words, "--columns-query", "w TEXT",
                                                      "--warning-query", "SELECT w FROM data LIMIT 1", "-w", "1"});
    EXPECT_EQ(text.code, 3);
    EXPECT_NE(text.out.find("The warning query returned a, which is no number to judge."), std::string::npos)
        << text.out;
}

// Each source and pair of queries has a database of its own, kept in the
// temporary directory.
TEST(TabularQuery, OneDatabasePerSourceAndQueries) {
    harness::TempDir tmp;
    const std::string q1 = "SELECT count(*) FROM data", q2 = "SELECT count(*) FROM data WHERE minutes > 5";
    harness::check_case("tabular-query", {"first", jobs({"--warning-query", q1}), "12 results from warning query `" + q1 + "`\n\ncount(*) \n---------\n12|'cnt_warn'=12;;;; 'cnt_crit'=0;;;;\n", 0}, {.tmpdir = tmp.path()});
    harness::check_case("tabular-query", {"second", jobs({"--warning-query", q2}), "4 results from warning query `" + q2 + "`\n\ncount(*) \n---------\n4|'cnt_warn'=4;;;; 'cnt_crit'=0;;;;\n", 0}, {.tmpdir = tmp.path()});
    harness::check_case("tabular-query",
                        {"both", jobs({"--warning-query", q2, "--critical-query", q1}),
                         "4 results from warning query `" + q2 + "` and 12 results from critical query `" + q1 +
                             "`\n\ncount(*) \n---------\n4        \n\ncount(*) \n---------\n12|'cnt_warn'=4;;;; "
                             "'cnt_crit'=12;;;;\n",
                         0},
                        {.tmpdir = tmp.path()});
    const auto name = [](const std::string& key) {
        return "quorvane-monitoring-plugins-tabular-query-" + lib::db_sqlite::sha1sum(key) + ".db";
    };
    // The key joins source, warning query and critical query in that order, so the last run, with
    // q2 as its warning query, hashes q2 before q1.
    std::vector<std::string> expected = {name(JOBS + q1), name(JOBS + q2), name(JOBS + q2 + q1)};
    std::sort(expected.begin(), expected.end());
    // Equality also shows that a local file is not copied: there is no .csv among the names.
    EXPECT_EQ(files_in(tmp.path()), expected);
}

TEST(TabularQuery, OverHttpWithBasicAuthentication) {
    harness::TempDir tmp;
    const json routes = {{{"request", {{"path", "/jobs.csv"}}},
                          {"auth", {{"basic", "monitor:pa ss"}}},
                          {"answer", {{"body_file", JOBS}}}}};
    harness::HttpServer plain{{.extra = routes}};
    const std::string url = plain.url("/jobs.csv");
    const std::string query = "SELECT count(*) FROM data WHERE status <> 'ok'";
    const std::string copy = tmp.path() + "/quorvane-monitoring-plugins-tabular-query-" +
                             lib::db_sqlite::sha1sum(url + query) + ".csv";
    // Whatever stands at the copy's name is replaced, never written through.
    const std::string elsewhere = tmp.write("elsewhere", "untouched");
    // The link stands where the plugin will put its copy. If it cannot be made, the checks after
    // it would prove nothing, so the test stops here.
    ASSERT_EQ(symlink(elsewhere.c_str(), copy.c_str()), 0);

    const std::string HTTP_OUT = "4 results from warning query `" + query +
                                 "` [WARNING]\n\ncount(*) \n---------\n4|'cnt_warn'=4;;;; 'cnt_crit'=0;;;;\n";
    // The URL must stay at index 1, where the HTTPS runs replace it.
    const Args args = {"-u", url, "--username", "monitor", "--password", "pa ss", "--columns-query", COLUMNS,
                       "--skip-header", "--warning-query", query, "-w", "3"};
    harness::check_case("tabular-query", {"http", args, HTTP_OUT, 1}, {.tmpdir = tmp.path()});
    EXPECT_EQ(harness::read_file(elsewhere), "untouched");
    EXPECT_EQ(harness::read_file(copy), harness::read_file(JOBS));
    struct stat st{};
    // lstat looks at the entry itself, where stat would follow a link and report on its target.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(files_in(tmp.path()).size(), 3U) << "database, copy and the other file; no temporary file left";

    auto refused = harness::run_plugin("tabular-query", {"-u", url, "--columns-query", COLUMNS, "--warning-query", query});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.out.find("401"), std::string::npos) << refused.out;

    harness::HttpServer tls{{.extra = routes, .tls = true}};
    Args insecure = args;
    insecure[1] = tls.url("/jobs.csv");
    insecure.emplace_back("--insecure");
    harness::check_case("tabular-query", {"https, --insecure", insecure, HTTP_OUT, 1});
    // --insecure was added last, so this takes it away again, and the same request must now fail
    // on the certificate.
    insecure.pop_back();
    auto unverified = harness::run_plugin("tabular-query", insecure);
    EXPECT_EQ(unverified.code, 3);
    EXPECT_NE(unverified.out.find("certificate"), std::string::npos) << unverified.out;
}

// Runs started together on one source and query share their database and
// the downloaded copy; each must judge the rows it loaded, never a table
// that other runs are loading into at the same moment.
TEST(TabularQuery, RunsStartedTogetherEachJudgeTheirOwnRows) {
    harness::TempDir tmp;
    std::string rows;
    // With the default chunk size of 1000, loading 3000 rows takes several commits, so a run
    // without the lock could see a table partly filled.
    for (int i = 1; i <= 3000; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    const std::string file = tmp.write("rows.csv", rows);
    harness::HttpServer server{{.extra = {{{"request", {{"path", "/rows.csv"}}}, {"answer", {{"body_file", file}}}}}}};
    const std::string query = "SELECT count(*) FROM data";
    // The runs take turns: a generous --timeout keeps the last one within
    // its deadline on a busy machine.
    const Args args = {"-u", server.url("/rows.csv"), "--columns-query", "id INTEGER, name TEXT",
                       "--critical-query", query, "-c", "3000", "--timeout", "60"};
    // 3000 is the last value that -c 3000 allows, so rows of a second load would turn the run
    // CRITICAL, while too few would show in the printed count.
    const std::string expected = "3000 results from critical query `" + query +
                                 "`\n\ncount(*) \n---------\n3000|'cnt_warn'=0;;;; 'cnt_crit'=3000;;;;\n";
    constexpr int RUNS = 6;
    // Whether runs collide is a matter of timing, so this is repeated, each round in a new
    // directory where the database has yet to be created.
    for (int round = 0; round < 5; ++round) {
        harness::TempDir shared;
        // Each thread waits here until all six have arrived, so that the plugins start nearly at
        // once.
        std::latch start(RUNS);
        // Declared after the latch and the directory, so it is destroyed before them: the futures
        // of std::async wait for their threads, which use both by reference.
        std::vector<std::future<harness::RunResult>> runs;
        // std::launch::async is required. A deferred run would start only in get(), and the first
        // would wait at the latch for the others forever.
        for (int i = 0; i < RUNS; ++i)
            runs.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                return harness::run_plugin("tabular-query", args, {.tmpdir = shared.path()});
            }));
        for (int i = 0; i < RUNS; ++i)
            harness::check_case(runs[i].get(), {"a run among six", args, expected, 0});
    }
}

TEST(TabularQuery, FromSmbShare) {
    const auto& s = harness::samba();
    // Holds everything but the URL, so the two runs differ only there. The one total of 1 lies
    // outside the range 0 and gives WARNING.
    const Args login = {"--username", s.user, "--password", s.password, "--columns-query", "month TEXT, total INTEGER",
                        "--skip-header", "--warning-query", "SELECT total FROM data", "-w", "0"};
    Args args = {"-u", "smb://" + s.path("data/reports/january.csv")};
    args.insert(args.end(), login.begin(), login.end());
    harness::check_case("tabular-query", {"smb", args,
                                          "1 result from warning query `SELECT total FROM data` [WARNING]\n\ntotal \n------\n1|'cnt_warn'=1;;;; 'cnt_crit'=0;;;;\n", 1});
    args[1] = "smb://" + s.path("data/reports/missing.csv");
    auto missing = harness::run_plugin("tabular-query", args);
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.out, "No such file or directory on the smb server.\n");
}

}  // namespace
