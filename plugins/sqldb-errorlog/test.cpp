// sqldb-errorlog: the line classes and their lists on a log file of known
// content; files that are missing, empty or 32 MiB; journal and container
// logs through fake tools (names that look like options stay names); and
// real servers whose log-error is absolute, relative or unset, read again
// from the cached location once the server is down, and a server down with
// no location cached or a cache another user owns: the run says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/core/txt.hpp"
#include "testing/fake_tools.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;
using harness::Reply;
using harness::RunOptions;

const std::string ZERO_COUNTS =
    "'mysql_error_lines'=0;;;0; 'mysql_warning_lines'=0;;;0; 'mysql_startups'=0;;;0; 'mysql_shutdowns'=0;;;0;";
// The client library's error number for a closed port: its connect waits
// on a socket that does not block, so it names the connect in progress.
const std::string CONNECT_REFUSED = "115";

TEST(SqldbErrorlog, ClassifiesTheLinesOfAFile) {
    RunOptions in_fixtures;
    in_fixtures.cwd = harness::fixture("sqldb-errorlog", "");
    // A relative --server-log is read from the working directory.
    check_case(
        "sqldb-errorlog",
        Case{"mixed log",
             {"--server-log", "mixed.log", "--ignore-pattern", "NOISY", "--ignore-regex", "slave i/o: error \\d+"},
             "Src: Log file mixed.log (size: 1.3KiB), 12 errors [CRITICAL] (last: 2024-01-01  0:00:13 0 [ERROR] Error "
             "12 comes with a warning), 2 warnings [WARNING] (last: 2024-01-01  0:00:14 5 [Warning] Aborted "
             "connection 5 to db: 'unconnected' user: 'app' host: 'localhost' (Got an error reading communication "
             "packets)), 1 start (last: 2024-01-01  0:00:16 0 [Note] /usr/sbin/mariadbd: ready for connections.), 1 "
             "shutdown (last: 2024-01-01  0:00:19 0 [Note] /usr/sbin/mariadbd: Shutdown complete)\n\n"
             "Errors:\n"
             "* 2024-01-01  0:00:02 0 [ERROR] Error 1 in table t1\n"
             "* 2024-01-01  0:00:03 0 [ERROR] Error 2 in table t2\n"
             "* 2024-01-01  0:00:04 0 [ERROR] Error 3 in table t3\n"
             "* 2024-01-01  0:00:05 0 [ERROR] Error 4 in table t4\n"
             "* 2024-01-01  0:00:06 0 [ERROR] Error 5 in table t5\n"
             "* ...\n"
             "* 2024-01-01  0:00:09 0 [ERROR] Error 8 in table t8\n"
             "* 2024-01-01  0:00:10 0 [ERROR] Error 9 in table t9\n"
             "* 2024-01-01  0:00:11 0 [ERROR] Error 10 in table t10\n"
             "* 2024-01-01  0:00:12 0 [ERROR] Error 11 in table t11\n"
             "* 2024-01-01  0:00:13 0 [ERROR] Error 12 comes with a warning\n\n"
             "Warnings:\n"
             "* 2024-01-01  0:00:13 0 [ERROR] Error 12 comes with a warning\n"
             "* 2024-01-01  0:00:14 5 [Warning] Aborted connection 5 to db: 'unconnected' user: 'app' host: "
             "'localhost' (Got an error reading communication packets)\n\n"
             "Starts:\n* 2024-01-01  0:00:16 0 [Note] /usr/sbin/mariadbd: ready for connections.\n\n"
             "Shutdowns:\n* 2024-01-01  0:00:19 0 [Note] /usr/sbin/mariadbd: Shutdown complete"
             "|'sqldb_errorlog_size'=1293B;;;0; 'mysql_error_lines'=12;;;0; 'mysql_warning_lines'=2;;;0; "
             "'mysql_startups'=1;;;0; 'mysql_shutdowns'=1;;;0;\n",
             2},
        in_fixtures);
}

TEST(SqldbErrorlog, FilesMissingEmptyOrLarge) {
    harness::TempDir dir;
    const std::string empty = dir.write("empty.log", "");
    const std::string big = dir.path() + "/big.log";
    const std::string below = dir.path() + "/below.log";
    std::filesystem::resize_file(dir.write("big.log", "ready\n"), 33554432);
    std::filesystem::resize_file(dir.write("below.log", "ready\n"), 33554431);
    const std::vector<Case> cases = {
        {"missing, even with --always-ok",
         {"--server-log", dir.path() + "/none.log", "--always-ok"},
         "Logging seems to be configured, but `" + dir.path() +
             "/none.log` does not seem to be an existing regular file. Check the path and file permissions, or "
             "provide the `--server-log` parameter.\n",
         1},
        {"a directory", {"--server-log", dir.path()},
         "Logging seems to be configured, but `" + dir.path() +
             "` does not seem to be an existing regular file. Check the path and file permissions, or provide the "
             "`--server-log` parameter.\n",
         1},
        {"empty and explicit", {"--server-log", empty},
         "Log file " + empty + " is empty. `--server-log` is set explicitely, so assuming log-rotation.\n", 0},
        {"32 MiB", {"--server-log", big},
         "Src: Log file " + big +
             " (size: 32.0MiB), bigger than 32 MiB [WARNING] (you should analyze why or implement a rotation log "
             "strategy such as logrotate)|'sqldb_errorlog_size'=33554432B;;;0; " + ZERO_COUNTS + "\n",
         1},
        {"a byte less", {"--server-log", below},
         "Src: Log file " + below + " (size: 32.0MiB)|'sqldb_errorlog_size'=33554431B;;;0; " + ZERO_COUNTS + "\n", 0},
        {"stderr", {"--server-log", "stderr"}, "log_error is set to STDERR, so this check can't read stderr.\n", 3},
    };
    for (const auto& c : cases) check_case("sqldb-errorlog", c);
    const auto bad =
        harness::run_plugin("sqldb-errorlog", {"--server-log", dir.write("one.log", "x\n"), "--ignore-regex", "("});
    EXPECT_EQ(bad.code, 3);
}

TEST(SqldbErrorlog, JournalAndContainerLogs) {
    harness::FakeTools tools;
    tools.replies("docker", {{{"logs", "--tail=30000", "mariadb"}, "2024-01-01 [ERROR] Disk full\n", "noise", 0}})
        .replies("podman", {{{"logs", "--tail=30000", "db 1"}, "", "Error: no such container db 1\n", 125}})
        .replies("journalctl",
                 {{{"--lines", "30000", "--boot", "--unit=mariadb"}, "", "", 0},
                  {{"--lines", "30000", "--boot", "--unit=-x"}, "", "No journal files were found.\n", 1}});
    const std::vector<Case> cases = {
        {"docker: standard output only",
         {"--server-log", "docker:mariadb"},
         "Src: docker:mariadb, 1 error [CRITICAL] (last: 2024-01-01 [ERROR] Disk full)\n\nErrors:\n* 2024-01-01 "
         "[ERROR] Disk full|'mysql_error_lines'=1;;;0; 'mysql_warning_lines'=0;;;0; 'mysql_startups'=0;;;0; "
         "'mysql_shutdowns'=0;;;0;\n",
         2},
        {"podman fails, a name with a blank stays one argument",
         {"--server-log", "podman: db 1 "},
         "podman logs --tail=30000 db 1 exited with error (125, Error: no such container db 1).\n", 3},
        {"kubectl refuses a name that reads as an option",
         {"--server-log", "kubectl:-n"},
         "`kubectl:-n` does not name a container.\n", 3},
        {"an empty journal", {"--server-log", "systemd:mariadb"}, "Src: systemd:mariadb|" + ZERO_COUNTS + "\n", 0},
        {"a unit that looks like an option",
         {"--server-log", "systemd:-x"},
         "`journalctl --lines 30000 --boot --unit=-x` exited with error (1, No journal files were found.).\n", 3},
    };
    for (const auto& c : cases) check_case("sqldb-errorlog", c, tools.options());
    EXPECT_TRUE(tools.calls("kubectl").empty());
}

// A run against a server of the test's, with the cache in `tmpdir`.
harness::RunResult against(const fx::Instance& server, const std::string& tmpdir, const std::string& cwd,
                           std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--defaults-file", server.file("client.cnf"), "--port",
                                     std::string(lib::txt::strip(harness::read_file(server.file("port"))))};
    args.insert(args.end(), more.begin(), more.end());
    RunOptions options;
    options.tmpdir = tmpdir;
    options.cwd = cwd;
    return harness::run_plugin("sqldb-errorlog", args, options);
}

TEST(SqldbErrorlog, RealServers) {
    // The suite's server logs to an absolute path.
    const auto suite = fx::check("sqldb-errorlog");
    EXPECT_TRUE(suite.out.starts_with("Src: Log file " + std::filesystem::canonical(fx::dir()).string() +
                                      "/error.log (size: "))
        << suite.out;

    harness::TempDir tmp, cwd;
    {
        // A relative log-error lies in the data directory, also when the
        // location comes from the cache while the server is down.
        fx::Instance server("relative.err");
        const std::string src = "Src: Log file " + server.dir() + "/data/relative.err (size: ";
        const auto up = against(server, tmp.path(), cwd.path());
        EXPECT_TRUE(up.out.starts_with(src)) << up.out;
        EXPECT_NE(up.out.find("1 start (last: "), std::string::npos) << up.out;
        server.stop();
        const auto down = against(server, tmp.path(), cwd.path());
        EXPECT_TRUE(down.out.starts_with(src)) << down.out;
        // The server's port is closed now: a run that finds no location
        // ends with the connection's error.
        const std::string refused =
            "Connecting to DB failed, Error: Can't connect to server on '127.0.0.1' (" + CONNECT_REFUSED + ")";
        // A cache file another user owns (one left by a manual run as root
        // is that to the monitoring user) is refused, and named.
        const std::string cache = tmp.path() + "/quorvane-monitoring-plugins-sqldb-errorlog.db";
        ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
        check_case(against(server, tmp.path(), cwd.path()),
                   Case{"cache of another user",
                        {},
                        refused + ". Cannot read the cache: Connecting to DB " + cache + " failed, Error: " + cache +
                            " is owned by another user\n",
                        3});
        ASSERT_EQ(::chown(cache.c_str(), ::getuid(), ::getgid()), 0);
        EXPECT_TRUE(against(server, tmp.path(), cwd.path()).out.starts_with(src));
        // Kept for no time at all: the next run finds nothing.
        (void)against(server, tmp.path(), cwd.path(), {"--cache-expire", "0"});
        check_case(against(server, tmp.path(), cwd.path()), Case{"expired", {}, refused + "\n", 3});
    }
    {
        // No log-error: the server logs to its standard error; the candidate
        // files are tried, <datadir>/<hostname>.err among them.
        fx::Instance server("");
        check_case(against(server, tmp.path(), cwd.path()),
                   Case{"no candidate",
                        {},
                        "No log file set (set `log_error` in MySQL/MariaDB config or use the check's `--server-log` "
                        "parameter).\n",
                        3});
        char host[256] = {};
        ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
        const std::string candidate = server.dir() + "/data/" + host + ".err";
        {
            std::FILE* f = std::fopen(candidate.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("2024-01-01 0 [Warning] something\n", f);
            std::fclose(f);
        }
        check_case(against(server, tmp.path(), cwd.path()),
                   Case{"candidate in the data directory",
                        {},
                        "Src: Log file " + candidate +
                            " (size: 33.0B), 1 warning [WARNING] (last: 2024-01-01 0 [Warning] something)\n\n"
                            "Warnings:\n* 2024-01-01 0 [Warning] something|'sqldb_errorlog_size'=33B;;;0; "
                            "'mysql_error_lines'=0;;;0; 'mysql_warning_lines'=1;;;0; 'mysql_startups'=0;;;0; "
                            "'mysql_shutdowns'=0;;;0;\n",
                        1});
    }
}

}  // namespace
