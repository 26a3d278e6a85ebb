// "info.txt" is the INFO output of a Redis 7.0 server with two databases
// (figures set to round values); the kernel files the plugin reads are bound
// over /proc and /sys from a temporary folder for each run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

#include <unistd.h>

namespace {

using harness::Case;

// Goes to harness::fixture as well as to the run helpers, so one name selects both the canned
// input and the plugin under test.
const char* const PLUGIN = "kvstore-info";

// Contents of the four kernel files for one run. The defaults produce no finding: overcommit is 1,
// "never" is the active THP choice (the one in brackets), and somaxconn 4096 is not below the
// backlog 1024. A test that wants a finding overrides just that field.
struct Kernel {
    std::string overcommit = "1\n";
    std::string thp = "always madvise [never]\n";
    std::string somaxconn = "4096\n";
    std::string backlog = "1024\n";
};

// The fixture with fields replaced ("" removes the line) and lines added.
std::string info(const std::map<std::string, std::string>& fields = {}, const std::string& more = {}) {
    std::string out;
    const std::string text = harness::read_file(harness::fixture(PLUGIN, "info.txt"));
    std::size_t start = 0;
    // Expects the fixture to end in a newline, because the next line is taken to start right after
    // the one found here.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // The newline stays part of the line, so lines that are not replaced are copied byte for
        // byte, "\r\n" included.
        std::string line = text.substr(start, end - start + 1);
        start = end + 1;
        const auto colon = line.find(':');
        // Section headings and blank lines hold no colon and count as not replaced. The key is
        // compared as a whole, so "maxmemory" leaves the "maxmemory_policy" line alone.
        const auto it = colon == std::string::npos ? fields.end() : fields.find(line.substr(0, colon));
        // A named field is rebuilt with its own "\r\n", or dropped when its new value is empty. A
        // name that the fixture lacks adds nothing; new lines have to come in through `more`.
        if (it == fields.end()) out += line;
        else if (!it->second.empty()) out += it->first + ":" + it->second + "\r\n";
    }
    // `more` is appended as it is, so the caller supplies the line ends.
    return out + more;
}

// Base of all tests here. googletest builds a fresh object for each test, so the temporary folder
// and the counter start anew and no file of one test is seen by the next.
class KvstoreInfo : public ::testing::Test {
protected:
    harness::TempDir dir;
    // Shared by kernel() and canned(), which both raise it before naming a file. The numbers may
    // come out in either order when both are called as arguments of one call; what counts is that
    // no two calls in a test write to the same path.
    int runs = 0;

    // Writes the four values to a new subfolder ("k1/", "k2/" and so on) and pairs each file with
    // the kernel path it covers, so the result does not depend on the settings of the host. The
    // environment is left unset; tests with a fake redis-cli fill it in afterwards.
    harness::RunOptions kernel(const Kernel& k = {}) {
        const std::string d = "k" + std::to_string(++runs) + "/";
        return {.binds = {{dir.write(d + "overcommit", k.overcommit), "/proc/sys/vm/overcommit_memory"},
                          {dir.write(d + "thp", k.thp), "/sys/kernel/mm/transparent_hugepage/enabled"},
                          {dir.write(d + "somaxconn", k.somaxconn), "/proc/sys/net/core/somaxconn"},
                          {dir.write(d + "backlog", k.backlog), "/proc/sys/net/ipv4/tcp_max_syn_backlog"}}};
    }
    std::vector<std::string> canned(const std::string& output, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--test", dir.write("info" + std::to_string(++runs) + ".txt", output) + ",,0"});
        return more;
    }
};

// The expected message is put together from pieces that bring their own separators. The uptime
// follows from server_uptime_in_seconds in PERF_TAIL: 93784 s are 86400 + 7200 + 184, shown as "1D
// 2h" with the remaining three minutes dropped.
const std::string HEAD = "Redis v7.0.15, standalone mode on 127.0.0.1:6379, /etc/redis/redis.conf, up 1D 2h, ";
// Without a maxmemory the share is taken from the system memory: 1073741824 of 8589934592 bytes is
// 12.5%. The RSS of 1300000000 bytes comes to 1.2GiB.
const std::string USE = "12.5% memory usage (1.0GiB/8.0GiB, 1.1GiB peak, 1.2GiB RSS), maxmemory-policy=noeviction, ";
// 10 keys in db0 and 5 in db1 make the 15.
const std::string DBS = "2 DBs (db0 db1) with 15 keys, ";
// 75 hits of 75 + 25 lookups give 75.0%. No comma at the end, because findings add ", " and the
// doctor's report adds ". " themselves.
const std::string HITS = "1.0 evicted key, 2.0K expired keys, hit rate 75.0% (75.0 hits, 25.0 misses)";
// First part of the performance data; mem_perf() and then PERF_TAIL have to follow in this order.
// The average TTL is given in seconds, although INFO reports milliseconds.
const std::string KEYSPACE_PERF =
    "'keyspace_db0_keys'=10;;;0; 'keyspace_db0_expires'=2;;;0; 'keyspace_db0_avg_ttl'=1.5s;;;0; "
    "'keyspace_db1_keys'=5;;;0; 'keyspace_db1_expires'=0;;;0; 'keyspace_db1_avg_ttl'=0.0s;;;0; 'db_count'=2;;;0; "
    "'key_count'=15;;;0; ";
// After the hit rate the entries stand in alphabetical order of their labels. The two "current"
// times have a minimum of -1 because Redis reports -1 while no rewrite or save is running. The
// closing newline ends the whole expected output.
const std::string PERF_TAIL =
    "'keyspace_hit_rate'=75.0%;;;0;100 'clients_blocked_clients'=0.0;;;0; 'clients_connected_clients'=1.0;;;0; "
    "'cpu_used_cpu_sys'=1.5;;;0; 'cpu_used_cpu_sys_children'=0.0;;;0; 'cpu_used_cpu_user'=2.25;;;0; "
    "'cpu_used_cpu_user_children'=0.0;;;0; 'memory_maxmemory'=0.0B;;;0; 'memory_mem_fragmentation_ratio'=13.26;;;0; "
    "'memory_total_system_memory'=8589934592.0B;;;0; 'memory_used_memory'=1073741824.0B;;;0; "
    "'memory_used_memory_lua'=32768.0B;;;0; 'memory_used_memory_rss'=1300000000.0B;;;0; "
    "'persistance_aof_current_rewrite_time_sec'=-1.0s;;;-1; 'persistance_aof_rewrite_in_progress'=0.0;;;0; "
    "'persistance_aof_rewrite_scheduled'=0.0;;;0; 'persistance_loading'=0.0;;;0; "
    "'persistance_rdb_bgsave_in_progress'=0.0;;;0; 'persistance_rdb_changes_since_last_save'=2.0;;;0; "
    "'persistance_rdb_current_bgsave_time_sec'=-1.0s;;;-1; 'replication_connected_slaves'=0.0;;;0; "
    "'replication_repl_backlog_histlen'=0.0B;;;0; 'replication_repl_backlog_size'=1048576.0B;;;0; "
    "'server_uptime_in_seconds'=93784.0s;;;0; 'stats_evicted_keys'=1.0c;;;0; 'stats_expired_keys'=2000.0c;;;0; "
    "'stats_instantaneous_input'=2048B;;;0; 'stats_instantaneous_ops_per_sec'=1.0;;;0; "
    "'stats_instantaneous_output'=1536B;;;0; 'stats_keyspace_hits'=75.0c;;;0; 'stats_keyspace_misses'=25.0c;;;0; "
    "'stats_latest_fork_usec'=0.0us;;;0; 'stats_migrate_cached_sockets'=0.0;;;0; 'stats_pubsub_channels'=0.0;;;0; "
    "'stats_pubsub_patterns'=0.0;;;0; 'stats_rejected_connections'=0.0;;;0; 'stats_sync_full'=0.0;;;0; "
    "'stats_sync_partial_err'=0.0;;;0; 'stats_sync_partial_ok'=0.0;;;0; "
    "'stats_total_commands_processed'=3.0c;;;0; 'stats_total_connections_received'=3.0c;;;0; "
    "'stats_total_net_input_bytes'=104.0c;;;0; 'stats_total_net_output_bytes'=15.0c;;;0;\n";

// Changes the first occurrence and works on a copy, so the shared constants stay as they are. A
// `from` that is not found fails the test and returns the text unchanged; otherwise an edit to a
// constant could turn a case into one that no longer tests its change.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// The numbers are passed as text to pin the printed rounding. The warning level is fixed at 90 and
// the critical level is empty by default: mem_perf("94.9", "94") gives
// 'mem_usage'=94.9%;90;94;0;100.
std::string mem_perf(const std::string& use = "12.5", const std::string& crit = "") {
    return "'mem_usage'=" + use + "%;90;" + crit + ";0;100 ";
}

// Memory use against its limit, and the notice about a missing limit. Once maxmemory is set it
// replaces the system memory as the divisor: 1073741824 of 1131741824 bytes is 94.87%, shown as
// 94.9%, and the limit itself reads 1.1GiB.
TEST_F(KvstoreInfo, Memory) {
    const std::string limited = replaced(PERF_TAIL, "'memory_maxmemory'=0.0B", "'memory_maxmemory'=1131741824.0B");
    const std::string use95 = "94.9% memory usage (1.0GiB/1.1GiB, 1.1GiB peak, 1.2GiB RSS), maxmemory-policy=noeviction, ";
    // `fields` and `more` are the input, `out` is the complete output and `code` the exit code.
    // 94.9% is above the built-in warning level of 90 but stays a WARN without --critical;
    // --critical 94 makes it 2, and -w 95 lifts the level above the value and gives 0.
    const struct {
        const char* name;
        std::map<std::string, std::string> fields;
        std::vector<std::string> more;
        std::string out;
        int code;
    } cases[] = {
        {"no limit: WARN", {}, {},
         HEAD + "unlimited memory usage enabled [WARNING], " + USE + DBS + HITS + "|" + KEYSPACE_PERF + mem_perf() +
             PERF_TAIL, 1},
        {"no limit, silenced", {}, {"--ignore-maxmemory0"},
         HEAD + "unlimited memory usage enabled, " + USE + DBS + HITS + "|" + KEYSPACE_PERF + mem_perf() + PERF_TAIL, 0},
        {"95% of maxmemory: WARN only", {{"maxmemory", "1131741824"}}, {},
         HEAD + replaced(use95, "usage", "usage [WARNING]") + DBS + HITS + "|" + KEYSPACE_PERF + mem_perf("94.9") +
             limited, 1},
        {"95% of maxmemory with --critical 94", {{"maxmemory", "1131741824"}}, {"--critical", "94"},
         HEAD + replaced(use95, "usage", "usage [CRITICAL]") + DBS + HITS + "|" + KEYSPACE_PERF +
             mem_perf("94.9", "94") + limited, 2},
        {"no policy field", {{"maxmemory", "1131741824"}, {"maxmemory_policy", ""}}, {"-w", "95"},
         HEAD + replaced(use95, "noeviction", "N/A") + DBS + HITS + "|" + KEYSPACE_PERF +
             "'mem_usage'=94.9%;95;;0;100 " + limited, 0},
    };
    // The kernel defaults yield no finding, so memory alone decides the code of each case.
    for (const auto& c : cases)
        harness::check_case(PLUGIN, Case{c.name, canned(info(c.fields), c.more), c.out, c.code}, kernel());
}

// With neither hits nor misses there is nothing to divide by, and the rate has to come out as
// 0.0%. The extra lines add db2 with 3 keys to the 15 of the fixture, hence 18.
TEST_F(KvstoreInfo, KeyspacesAndHits) {
    // A fourth item (newer servers report subexpiry) leaves the database
    // counted; a line without avg_ttl is no database line.
    const auto r = harness::run_plugin(
        PLUGIN,
        canned(info({{"keyspace_hits", "0"}, {"keyspace_misses", "0"}},
                    "db2:keys=3,expires=1,avg_ttl=250,subexpiry=0\r\ndb3:keys=7,expires=0\r\n"),
               {"--ignore-maxmemory0"}),
        kernel());
    EXPECT_EQ(r.code, 0);
    // The leading ", " pins the start of the number, so "13 DBs" would not match.
    EXPECT_NE(r.out.find(", 3 DBs (db0 db1 db2) with 18 keys, 1.0 evicted key, 2.0K expired keys, hit rate 0.0% "
                         "(0.0 hits, 0.0 misses)|"),
              std::string::npos)
        << r.out;
    // An avg_ttl of 250 milliseconds becomes 0.25s.
    EXPECT_NE(r.out.find("'keyspace_db2_avg_ttl'=0.25s;;;0; 'db_count'=3;;;0; 'key_count'=18;;;0; "),
              std::string::npos)
        << r.out;
    // Checks message and performance data at once. Had db3 been counted, its 7 keys would also
    // have turned the 18 into 25.
    EXPECT_EQ(r.out.find("db3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'keyspace_hit_rate'=0.0%;;;0;100 "), std::string::npos) << r.out;
}

// Findings from the kernel files and from INFO, first as warnings and then silenced. Silencing
// takes away the state and its mark; the sentence stays in the message.
TEST_F(KvstoreInfo, KernelFindings) {
    // Differs from the defaults in three values. The backlog stays at 1024, which the somaxconn of
    // 128 now falls below.
    const Kernel bad{.overcommit = "0\n", .thp = "[always] madvise never\n", .somaxconn = "128\n", .backlog = "1024\n"};
    // In the order in which the message lists them. The first three come from the kernel files,
    // the fourth from the INFO field sync_partial_err.
    const std::string findings[] = {
        "vm.overcommit_memory is not set to 1",
        "kernel transparent_hugepage is not set to \"madvise\" or \"never\"",
        "net.core.somaxconn (128) is lower than net.ipv4.tcp_max_syn_backlog (1024)",
        "3.0 denied partial resync requests",
    };
    std::string warned, silenced;
    for (const auto& f : findings) {
        warned += ", " + f + " [WARNING]";
        silenced += ", " + f;
    }
    // The changed field shows up twice, as the fourth finding and as a value in the performance
    // data, so `perf` needs the same 3.
    const auto fields = info({{"sync_partial_err", "3"}});
    const std::string perf = "|" + KEYSPACE_PERF + mem_perf() +
                             replaced(PERF_TAIL, "'stats_sync_partial_err'=0.0", "'stats_sync_partial_err'=3.0");
    // Both cases pass --ignore-maxmemory0, which leaves the four findings as the sole reason for
    // exit code 1 in the first.
    const std::string base = HEAD + "unlimited memory usage enabled, " + USE + DBS + HITS;
    harness::check_case(PLUGIN, {"all four", canned(fields, {"--ignore-maxmemory0"}), base + warned + perf, 1},
                        kernel(bad));
    harness::check_case(PLUGIN,
                        {"all silenced",
                         canned(fields, {"--ignore-maxmemory0", "--ignore-overcommit", "--ignore-thp",
                                         "--ignore-somaxconn", "--ignore-sync-partial-err"}),
                         base + silenced + perf, 0},
                        kernel(bad));
}

// Runs that cannot judge the server. An answer that is no INFO text is repeated and gives 1; a
// field the plugin needs and a client it cannot start both give 3, with the missing item named in
// the output.
TEST_F(KvstoreInfo, Failures) {
    harness::check_case(PLUGIN, {"no INFO output", canned("NOAUTH Authentication required.\n"),
                                 "NOAUTH Authentication required.\n", 1}, kernel());
    const auto old = harness::run_plugin(PLUGIN, canned(info({{"total_system_memory", ""}})), kernel());
    EXPECT_EQ(old.code, 3);
    EXPECT_NE(old.out.find("total_system_memory"), std::string::npos) << old.out;
    // PATH names just the temporary folder, which holds no redis-cli, so the result is the same on
    // hosts where one is installed.
    const auto no_cli = harness::run_plugin(PLUGIN, {}, {.env = {{"PATH", dir.path()}}});
    EXPECT_EQ(no_cli.code, 3);
    EXPECT_NE(no_cli.out.find("redis-cli"), std::string::npos) << no_cli.out;
}

// The memory doctor's report through a stand-in redis-cli that answers the
// two commands with the INFO fixture and the report of the case.
TEST_F(KvstoreInfo, MemoryDoctor) {
    const std::string intro = "Sam, I detected a few issues in this Redis instance memory implants:\n\n";
    const std::string peak = " * Peak memory: In the past this instance used more than 150% the memory that is "
                             "currently using.\n\n";
    const std::string rss = " * High total RSS: This instance has a memory fragmentation and RSS overhead greater "
                            "than 1.4.\n\n";
    const std::string frag = " * High allocator fragmentation: This instance has an allocator external "
                             "fragmentation greater than 1.1.\n\n";
    const std::string jemalloc = "The currently used allocator is \"jemalloc-5.3.0\".\n";
    // An empty marker expects the report without a state mark. Peak memory and high RSS leave the
    // state alone, while allocator fragmentation raises a WARN. An error answer or an all-clear
    // stays out of the message and does not change the exit code.
    const struct {
        const char* name;
        std::string report;
        std::string marker;  // "-": no report in the message
        int code;
    } cases[] = {
        {"only peak memory", intro + peak, "", 0},
        {"high RSS with jemalloc", intro + rss + jemalloc, "", 0},
        {"high RSS with peak memory", intro + peak + rss, "", 0},
        {"allocator fragmentation", intro + frag, " [WARNING]", 1},
        {"an error answer", "ERR unknown subcommand", "-", 0},
        {"no issues", "Hi Sam, I can't find any memory issue in your instance.", "-", 0},
    };
    const std::string info_file = dir.write("info.txt", info());
    // The plugin gets no host or port here, so these are the defaults it has to pass to redis-cli
    // by itself.
    const std::vector<std::string> connection = {"-h", "127.0.0.1", "-p", "6379"};
    // `args` is a copy, so `connection` can serve for both commands.
    const auto with = [&](std::vector<std::string> args, const std::vector<std::string>& command) {
        args.insert(args.end(), command.begin(), command.end());
        return args;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::FakeTools tools;
        tools.replies("redis-cli", {{.args = with(connection, {"info", "default"}), .out_file = info_file},
                                    {.args = with(connection, {"memory", "doctor"}), .out = c.report}});
        // The binds come from kernel() and the environment from the fake tools; replacing `env`
        // alone keeps the binds.
        auto options = kernel();
        options.env = tools.options().env;
        const auto r = harness::run_plugin(PLUGIN, {"--ignore-maxmemory0"}, options);
        EXPECT_EQ(r.code, c.code) << r.out;
        const std::string before = HEAD + "unlimited memory usage enabled, " + USE + DBS + HITS;
        // With "|" directly after the hit rate, nothing of the answer can have slipped into the
        // message.
        if (c.marker == "-") {
            EXPECT_TRUE(r.out.starts_with(before + "|")) << r.out;
        } else {
            // Mirrors how the plugin shows outside text: newlines at the end are cut and those
            // inside become a backslash and an "n", so "implants:" and its blank line read
            // "implants:\n\n" on one line.
            std::string shown = c.report;
            while (shown.ends_with('\n')) shown.pop_back();
            std::string escaped;
            for (const char ch : shown) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            EXPECT_TRUE(r.out.starts_with(before + ". " + escaped + c.marker + "|")) << r.out;
        }
        // One call for INFO and one for the doctor, whatever the doctor answers.
        EXPECT_EQ(tools.calls("redis-cli").size(), 2U);
    }
}

// A real redis-server on a loopback port and a UNIX socket, with a password
// holding a blank and a "|", and two databases of 10 and 5 keys. redis-cli is
// reached through a fake tool that logs its arguments and environment, then
// runs the real one.
class RealRedis : public KvstoreInfo {
protected:
    // Set up once and shared by the tests of this class, so a test that changes the server has to
    // put it back before it ends.
    static inline harness::TempDir* server_dir = nullptr;
    static inline int port = 0;
    // Must hold no single quote, since cli() wraps it in single quotes for the shell, and no
    // double quote, since redis.conf wraps it in those.
    static inline const std::string PASSWORD = "s3cret pass|word";

    // A shell command for std::system. It uses the socket, hands the password over in the
    // environment and discards the output, so callers learn the exit status and nothing else.
    static std::string cli(const std::string& command) {
        return "REDISCLI_AUTH='" + PASSWORD + "' redis-cli -s " + server_dir->path() + "/redis.sock " + command +
               " >/dev/null";
    }
    static void SetUpTestSuite() {
        server_dir = new harness::TempDir();
        port = harness::closed_port();
        const std::string d = server_dir->path();
        // "daemonize yes" lets the start command return, the pidfile is what TearDownTestSuite
        // finds the server by, and the empty "save" turns snapshots off.
        server_dir->write("redis.conf", "port " + std::to_string(port) + "\nbind 127.0.0.1\nunixsocket " + d +
                                            "/redis.sock\ndaemonize yes\npidfile " + d + "/redis.pid\ndir " + d +
                                            "\nsave \"\"\nlogfile " + d + "/redis.log\nrequirepass \"" + PASSWORD +
                                            "\"\n");
        ASSERT_EQ(std::system(("redis-server " + d + "/redis.conf").c_str()), 0);
        // The start command can return before the server answers. Up to 200 tries with 20 ms
        // between them give it at least 4 seconds; if it is still not up, the first "set" below
        // fails the setup.
        for (int i = 0; i < 200 && std::system(cli("ping").c_str()) != 0; ++i) usleep(20000);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(std::system(cli("-n 0 set k" + std::to_string(i) + " v").c_str()), 0);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(std::system(cli("-n 1 set k" + std::to_string(i) + " v").c_str()), 0);
    }
    // The pid has to be read before the folder goes. atoi gives 0 for an empty file, and the check
    // for n > 0 matters because kill(0, ...) would signal the test's own process group.
    static void TearDownTestSuite() {
        const std::string pid = harness::read_file(server_dir->path() + "/redis.pid");
        if (const int n = std::atoi(pid.c_str()); n > 0) kill(n, SIGTERM);
        delete server_dir;
    }
    // A member of the test object, so the log of calls starts empty in each test.
    harness::FakeTools tools;
    // The script names redis-cli by its full path, as a lookup through PATH could find the script
    // itself again. The quoted "$@" keeps arguments with blanks whole.
    harness::RunOptions wrapped() {
        tools.script("redis-cli", "exec /usr/bin/redis-cli \"$@\"\n");
        auto options = kernel();
        options.env = tools.options().env;
        return options;
    }
    // Every redis-cli call had the password in REDISCLI_AUTH and nowhere in
    // its arguments; the arguments of all calls.
    std::string arguments(const std::string& password) {
        // One argument per line, which lets a test search for neighbouring arguments in their
        // order.
        std::string all;
        for (const auto& call : tools.calls("redis-cli")) {
            // A missing variable is compared as "(unset)" and so shows up as a failed check; at()
            // alone would throw.
            EXPECT_EQ(call.env.count("REDISCLI_AUTH") ? call.env.at("REDISCLI_AUTH") : "(unset)", password);
            for (const auto& a : call.args) {
                EXPECT_EQ(a.find(password), std::string::npos) << a;
                all += a + "\n";
            }
        }
        return all;
    }
};

// Version and mode depend on the installed server, so the checks search for parts where the canned
// tests compare the full text.
TEST_F(RealRedis, PortAndSocket) {
    const auto options = wrapped();
    const auto tcp = harness::run_plugin(PLUGIN, {"--port", std::to_string(port), "--password", PASSWORD}, options);
    EXPECT_EQ(tcp.code, 1) << tcp.out;  // maxmemory 0
    EXPECT_TRUE(tcp.out.starts_with("Redis v")) << tcp.out;
    EXPECT_NE(tcp.out.find(" mode on 127.0.0.1:" + std::to_string(port) + ", "), std::string::npos) << tcp.out;
    EXPECT_NE(tcp.out.find("unlimited memory usage enabled [WARNING], "), std::string::npos) << tcp.out;
    EXPECT_NE(tcp.out.find(", 2 DBs (db0 db1) with 15 keys, "), std::string::npos) << tcp.out;
    EXPECT_NE(tcp.out.find("'key_count'=15;;;0; "), std::string::npos) << tcp.out;

    const auto sock = harness::run_plugin(
        PLUGIN, {"--socket", server_dir->path() + "/redis.sock", "--password", PASSWORD, "--ignore-maxmemory0"},
        options);
    EXPECT_NE(sock.out.find(" mode connected via socket, "), std::string::npos) << sock.out;
    EXPECT_EQ(sock.out.find("127.0.0.1"), std::string::npos) << sock.out;

    // Two runs with two calls each.
    EXPECT_EQ(tools.calls("redis-cli").size(), 4U);
    const std::string argv = arguments(PASSWORD);
    EXPECT_NE(argv.find("-h\n127.0.0.1\n-p\n" + std::to_string(port) + "\ninfo\ndefault\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("-s\n" + server_dir->path() + "/redis.sock\nmemory\ndoctor\n"), std::string::npos) << argv;
}

// 104857600 bytes are 100 MiB. With a limit set, the exit code is 0 without --ignore-maxmemory0.
TEST_F(RealRedis, MemoryLimit) {
    ASSERT_EQ(std::system(cli("config set maxmemory 104857600").c_str()), 0);
    const auto r = harness::run_plugin(PLUGIN, {"--port", std::to_string(port), "--password", PASSWORD}, kernel());
    // Put back before the result is checked, so that a failed check cannot leave the limit to the
    // other tests.
    ASSERT_EQ(std::system(cli("config set maxmemory 0").c_str()), 0);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("unlimited"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/100.0MiB, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'memory_maxmemory'=104857600.0B;;;0; "), std::string::npos) << r.out;
}

// A 10 MiB value kept and 20 MB written and deleted again: the doctor reports
// the peak and the RSS overhead it leaves (with jemalloc), issues that are
// harmless after a peak, so the report (its start: the message shortens long
// outside text) stands in the message without changing the state.
TEST_F(RealRedis, MemoryDoctorAfterAPeak) {
    // 10485760 bytes are the 10 MiB that stay in use during the run.
    ASSERT_EQ(std::system(cli("eval \"redis.call('set', 'ballast', string.rep('x', 10485760))\" 0").c_str()), 0);
    // 40000 values of 500 bytes are 20 MB. The peak is then at least 30 MB against little more
    // than 10 MB after the deletion, well above the 150% the doctor names. The loop runs inside
    // the server, which saves 40000 client calls.
    ASSERT_EQ(std::system(cli("-n 1 eval \"for i = 1, 40000 do redis.call('set', 't' .. i, string.rep('y', 500)) "
                              "end\" 0").c_str()),
              0);
    ASSERT_EQ(std::system(cli("-n 1 eval \"for i = 1, 40000 do redis.call('del', 't' .. i) end\" 0").c_str()), 0);
    const auto r = harness::run_plugin(
        PLUGIN, {"--port", std::to_string(port), "--password", PASSWORD, "--ignore-maxmemory0"}, kernel());
    ASSERT_EQ(std::system(cli("del ballast").c_str()), 0);
    EXPECT_EQ(r.code, 0) << r.out;
    // Starting at " misses)" shows that the report follows the hit rate directly; the doubled
    // backslashes stand for the escaped newlines of the message.
    EXPECT_NE(r.out.find(" misses). Sam, I detected a few issues in this Redis instance memory implants:\\n\\n * Peak "
                         "memory: In the past this instance used more than 150% the memory that is currently using."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[WARNING]"), std::string::npos) << r.out;
}

// A refused login gives 3, and the password must not turn up in the output. The closing call of
// arguments() is made for the checks inside it, so its result is dropped.
TEST_F(RealRedis, WrongPassword) {
    const auto r = harness::run_plugin(PLUGIN, {"--port", std::to_string(port), "--password", "wrong|guess"}, wrapped());
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.find("wrong|guess"), std::string::npos) << r.out;
    (void)arguments("wrong|guess");
}

}  // namespace
