// Conventions every database plugin keeps: a connection that cannot be made
// ends UNKNOWN (also with --always-ok) with a text that says why and never
// shows the password, and the option file and its group are the only way to
// the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "testing/mariadb.hpp"
#include "testing/run.hpp"

namespace test_testing_database_programs {

namespace {

namespace fx = harness::mariadb;

// Every program the build links with MariaDB's client.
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
    ASSERT_FALSE(PLUGINS.front().empty()) << "the build named no database program";
    for (const std::string& plugin : PLUGINS) {
        // sqldb-errorlog reads the log without a connection (its location
        // from the cache or the data directory); it is tested on its own.
        if (plugin == "sqldb-errorlog") continue;
        const bool always_ok = takes_always_ok(plugin);
        for (const auto& c : cases) {
            // --always-ok does not change how a failure ends.
            std::vector<std::string> args = {"--defaults-file", c.file, "--timeout", "2"};
            if (&c == &cases[1] && always_ok) args.push_back("--always-ok");
            for (const auto& arg : needs(plugin)) args.push_back(arg);
            auto r = harness::run_plugin(plugin, args);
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

}  // namespace test_testing_database_programs
