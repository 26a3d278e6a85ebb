// ordbms-eol against this host's psql (with no server to reach) and a fake
// psql whose calls the test reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "ordbms-eol";

// What `psql --command='SELECT version();'` prints, with the version given.
std::string psql_stub(const std::string& version) {
    // The plugin's pattern takes the two numbers after "L ", so "PostgreSQL 9.6.24" yields 9.6.
    // The version repeated in the Debian part has no such prefix and isn't picked up.
    return "echo '                                   version'\n"
           "echo '-----------------------------------------------------------------------------'\n"
           "echo ' PostgreSQL " + version + " (Debian " + version +
           "-1.pgdg120+1) on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) 12.2.0, 64-bit'\n"
           "echo '(1 row)'\n";
}

// Goes from an outdated release to a supported one, replacing the fake psql in between.
TEST(OrdbmsEol, MajorAndMinorFromPsql) {
    harness::EolSetup eol;
    eol.stub("psql", psql_stub("9.6.24"));
    harness::check_case(PLUGIN,
                        {"built-in table",
                         {},
                         "PostgreSQL v9.6 (EOL 2021-11-11 -30d [WARNING], major 16.3 available, patch 9.6.24 "
                         "available)|'ordbms-eol'=9.6;;;0;\n",
                         1},
                        eol.options(true));
    // Looks at the latest recorded call, the one made by the run just above.
    EXPECT_EQ(eol.tools.calls("psql").back().args,
              (std::vector<std::string>{"--username=postgres", "--command=SELECT version();"}));

    // The space, semicolon and quote must reach psql unsplit and unchanged within the one
    // --username argument.
    harness::check_case(PLUGIN,
                        {"user name is one argument",
                         {"--username", "a b;c'd"},
                         "PostgreSQL v9.6 (EOL 2021-11-11 -30d [WARNING], major 16.3 available, patch 9.6.24 "
                         "available)|'ordbms-eol'=9.6;;;0;\n",
                         1},
                        eol.options(true));
    EXPECT_EQ(eol.tools.calls("psql").back().args,
              (std::vector<std::string>{"--username=a b;c'd", "--command=SELECT version();"}));

    // The seeded table puts both end dates in 2999, so 15.3 is OK with exit code 0. It belongs to
    // cycle 15, whose latest is 15.7, the minor on offer; cycle 16 supplies the major 16.3.
    eol.stub("psql", psql_stub("15.3"));
    eol.seed("postgresql", R"([{"cycle": "16", "eol": "2999-11-09", "latest": "16.3"},
                               {"cycle": "15", "eol": "2999-11-11", "latest": "15.7"}])");
    harness::check_case(PLUGIN,
                        {"cached", {}, "PostgreSQL v15.3 (EOL 2999-11-11 -30d, major 16.3 available, minor 15.7 available)|'ordbms-eol'=15.3;;;0;\n", 0},
                        eol.options(true));
}

TEST(OrdbmsEol, NoServer) {
    harness::EolSetup eol;
    harness::RunOptions options = eol.options();
    // libpq takes a PGHOST that starts with a slash as a socket directory. With no server there,
    // psql can't connect, even if the host runs PostgreSQL.
    options.env.emplace_back("PGHOST", eol.dir() + "/no-server");
    const char* text = "PostgreSQL not found or unable to fetch version information.\n";
    harness::check_case(PLUGIN, {"this host's psql", {}, text, 3}, options);

    // No fake psql is set up here, and a missing program must give the same text and exit code 3
    // as an unreachable server.
    harness::EolSetup none;
    harness::check_case(PLUGIN, {"no psql", {}, text, 3}, none.options(true));
}

}  // namespace
