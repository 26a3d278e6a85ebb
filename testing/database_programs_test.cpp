// Conventions every database plugin keeps: a connection that cannot be made
// ends UNKNOWN (also with --always-ok) with a text that says why and never
// shows the password (sqldb-errorlog too, with no cached log location in
// its fresh TMPDIR and no log of the host's in reach), the option file and its group are the only way to the
// server, and a host without MariaDB's client library still runs them (and
// ends a run that connects UNKNOWN, naming the library).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/frames/db_mysql.hpp"
#include "testing/mariadb.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"

namespace {

namespace fx = harness::mariadb;

// Every database plugin: those whose own files include lib/frames/db_mysql.hpp.
const std::vector<std::string> PLUGINS = lib::args::csv(QMP_MARIADB_PROGRAMS);

// What a program needs beyond the connection options to connect at all:
// sqldb-custom-statement ends before connecting without a statement.
std::vector<std::string> needs(const std::string& plugin) {
    if (plugin == "sqldb-custom-statement") return {"--warning-query", "select 1"};
    return {};
}

// Whether the program has --always-ok (sqldb-throughput and certdb-expiry
// have none), as its help tells.
bool takes_always_ok(const std::string& plugin) {
    return harness::run_plugin(plugin, {"--help"}).out.find("--always-ok") != std::string::npos;
}

// sqldb-errorlog, which cannot ask the server for its log, looks for one
// in the working directory and in /var/log: an empty directory in both
// places keeps the files of the host out of its answer.
harness::RunOptions without_host_logs(const std::string& plugin, const harness::TempDir& empty,
                                      harness::RunOptions options = {}) {
    if (plugin != "sqldb-errorlog") return options;
    options.cwd = empty.path();
    options.binds.push_back({empty.path(), "/var/log"});
    return options;
}

std::string password_of(const std::string& cnf) {
    std::string text = harness::read_file(cnf);
    auto at = text.find("password=") + 9;
    return text.substr(at, text.find('\n', at) - at);
}

struct Case {
    std::string file;
    std::string out;
};

TEST(DatabasePrograms, ConnectionFailuresEndUnknownWithTheReason) {
    harness::TempDir tmp;
    const std::string missing = tmp.path() + "/missing.cnf";
    const std::string no_socket = tmp.path() + "/none.sock";
    const std::string no_server =
        tmp.write("no-server.cnf", fmt::format("[client]\nsocket={}\nuser=qmp_monitor\n", no_socket));
    const std::string wrong = fx::file("wrong-password.cnf");
    const std::string fifo = tmp.path() + "/fifo.cnf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {missing, "Connecting to DB failed, Error: Cannot read the option file \"" + missing +
                      "\": No such file or directory\n"},
        {wrong,
         "Connecting to DB failed, Error: Access denied for user 'qmp_monitor'@'localhost' "
         "(using password: YES)\n"},
        {no_server, "Connecting to DB failed, Error: Can't connect to local server through socket '" +
                        no_socket + "' (2)\n"},
        {fifo, "Connecting to DB failed, Error: Cannot read the option file \"" + fifo + "\": Not a regular file\n"},
    };
    const std::string password = password_of(wrong);
    const harness::TempDir empty;
    ASSERT_FALSE(PLUGINS.front().empty()) << "the build named no database program";
    for (const std::string& plugin : PLUGINS) {
        const bool always_ok = takes_always_ok(plugin);
        for (const auto& c : cases) {
            // --always-ok does not change how a failure ends.
            std::vector<std::string> args = {"--defaults-file", c.file, "--timeout", "2"};
            if (&c == &cases[1] && always_ok) args.push_back("--always-ok");
            for (const auto& arg : needs(plugin)) args.push_back(arg);
            auto r = harness::run_plugin(plugin, args, without_host_logs(plugin, empty));
            EXPECT_EQ(r.out, c.out) << plugin;
            EXPECT_EQ(r.code, 3) << plugin;
            EXPECT_EQ(r.err, "") << plugin;
            EXPECT_EQ(r.out.find(password), std::string::npos) << plugin;
        }
    }
}

// A server that takes the login and then never answers, and a statement
// that takes longer than the run may: the run ends at its deadline (the
// fixed bound: --timeout is the connect's only), naming what it waited for
// (the connection is shared, so one program shows it for all).
TEST(DatabasePrograms, RunsEndAtTheirDeadline) {
    fx::CannedServer server({.silent = true});
    const Case cases[] = {
        {server.cnf(), "The run was stopped after 3 seconds while waiting for the connection to the database "
                       "server.\n"},
        {fx::file("client.cnf"), "The run was stopped after 3 seconds while waiting for the database server's "
                                 "answer to the warning query.\n"},
    };
    for (const auto& c : cases) {
        auto r = harness::run_plugin("sqldb-custom-statement",
                                     {"--defaults-file", c.file, "--timeout", "10", "--warning-query",
                                      "select sleep(20) as s"},
                                     {.env = {{"QMP_RUN_TIMEOUT", "3"}}});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, "");
    }
}

// The client library looks the server's name up itself, without a time-out:
// a name server that never answers holds the connect no longer than
// --timeout (and a moment), nor past the run's deadline, which names it.
TEST(DatabasePrograms, ASilentNameServerKeepsToTheTimeoutAndTheDeadline) {
    harness::TempDir tmp;
    const std::string cnf =
        tmp.write("silent.cnf", fmt::format("[client]\nhost={}\nuser=qmp_monitor\n", harness::SILENT_NAME), 0600);
    const struct {
        const char* run_bound;
        const char* timeout;
        std::string out;
    } cases[] = {
        {"30", "2", "Connecting to DB failed, Error: No connection within 2 seconds\n"},
        {"3", "20", "The run was stopped after 3 seconds while waiting for the connection to the database server.\n"},
    };
    for (const auto& c : cases) {
        const auto r = harness::run_plugin_with_silent_name_server(
            "sqldb-handles", {"--defaults-file", cnf, "--timeout", c.timeout}, c.run_bound);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, "");
    }
}

// The client library's file as the dynamic loader finds it; empty when it
// finds none.
std::string client_library_file() {
    void* handle = ::dlopen(lib::db_mysql::LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    std::string file = map->l_name;
    ::dlclose(handle);
    return file;
}

// An empty file bound over the client library: help and version work as
// anywhere, and a run that connects ends UNKNOWN naming the library.
TEST(DatabasePrograms, RunWithoutTheClientLibrary) {
    const std::string library = client_library_file();
    ASSERT_FALSE(library.empty());
    harness::TempDir tmp;
    const harness::TempDir empty;
    harness::RunOptions without;
    without.binds = {{tmp.write("empty", ""), library}};
    const std::string unloadable =
        fmt::format("The MySQL client library \"{}\" could not be loaded: ", lib::db_mysql::LIBRARY);
    for (const std::string& plugin : PLUGINS) {
        SCOPED_TRACE(plugin);
        const auto help = harness::run_plugin(plugin, {"--help"}, without);
        EXPECT_TRUE(help.out.starts_with("usage: " + plugin + " ")) << help.out << help.err;
        EXPECT_EQ(help.code, 3);
        const auto version = harness::run_plugin(plugin, {"--version"}, without);
        EXPECT_TRUE(version.out.starts_with(plugin + ": v")) << version.out << version.err;
        EXPECT_EQ(version.code, 3);
        std::vector<std::string> args = {"--defaults-file", fx::file("client.cnf")};
        for (const auto& arg : needs(plugin)) args.push_back(arg);
        const auto run = harness::run_plugin(plugin, args, without_host_logs(plugin, empty, without));
        EXPECT_TRUE(run.out.starts_with(unloadable) && run.out.find(library) != std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.err, "");
    }
}

// --timeout bounds the connect alone in every database program, and the
// help says so; the run keeps its fixed bound however large --timeout is.
TEST(DatabasePrograms, TimeoutBoundsTheConnectAlone) {
    for (const auto& plugin : PLUGINS) {
        std::string help;
        for (char c : harness::run_plugin(plugin, {"--help"}).out)
            if (c != ' ' && c != '\n') help += c;
        EXPECT_NE(help.find("--timeoutTIMEOUTConnecttimeoutinseconds.Default:3.Atmost86400seconds(aday)."
                            "Thewholerunendsafter50seconds."),
                  std::string::npos)
            << plugin << ": " << help;
    }
    fx::CannedServer server({.silent = true});
    auto r = harness::run_plugin("certdb-expiry", {"--defaults-file", server.cnf(), "--timeout", "10"},
                                 {.env = {{"QMP_RUN_TIMEOUT", "3"}}});
    EXPECT_EQ(r.out, "The run was stopped after 3 seconds while waiting for the connection to the database server.\n");
    EXPECT_EQ(r.code, 3);
}

TEST(DatabasePrograms, ReadTheNamedGroupOfTheOptionFile) {
    // socket.cnf has only a [monitoring] group, reaching the server through
    // its socket.
    for (const std::string& plugin : PLUGINS) {
        std::vector<std::string> args = {"--defaults-file", fx::file("socket.cnf"), "--defaults-group", "monitoring"};
        for (const auto& arg : needs(plugin)) args.push_back(arg);
        auto r = harness::run_plugin(plugin, args);
        // Connected: what the program asks afterwards may still be refused
        // (a privilege the monitoring account lacks, a schema not there).
        EXPECT_FALSE(r.out.starts_with("Connecting to DB failed")) << plugin << ": " << r.out;
        EXPECT_EQ(r.err, "") << plugin;
    }
}

}  // namespace
