// sqldb-eol against this host's MariaDB server and client programs and stub
// programs for the other forms of their version output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

// Runs the plugin with chosen mysqld and mysql programs and a seeded cache of release cycles, and
// compares its output. Two tests take the version from the programs installed on this host, cut it
// out of their output independently of the plugin and build the expected line from it. The third
// feeds canned version texts through stub scripts, which covers the order of the two commands and
// the forms that do not match. Each run gets a fresh EolSetup, so no stub or cache entry carries
// over.
constexpr const char* PLUGIN = "sqldb-eol";

// The version text the plugin judges: `found` without "-MariaDB".
std::string without_mariadb(std::string found) {
    // The 8 is the length of "-MariaDB". What follows it stays: "10.6.12-MariaDB-0ubuntu" becomes
    // "10.6.12-0ubuntu".
    for (size_t at; (at = found.find("-MariaDB")) != std::string::npos;) found.erase(at, 8);
    return found;
}

// A cache entry for the cycle of `version`, far from its end of life and
// without newer releases.
std::string cycle_of(const std::string& version) {
    // Finds the second full stop, so "10.6.12" gives the cycle "10.6". With fewer than two, find
    // returns npos and substr keeps the whole text. The latest release is given as cycle + ".0",
    // so no newer patch is announced.
    const size_t dot = version.find('.', version.find('.') + 1);
    const std::string cycle = version.substr(0, dot);
    return json::array({{{"cycle", cycle}, {"eol", "2999-12-31"}, {"latest", cycle + ".0"}}}).dump();
}

TEST(SqldbEol, ThisHostsMariadbServer) {
    const auto real = harness::run("/usr/sbin/mysqld", {"--version"});
    const size_t at = real.out.find("Ver ");
    ASSERT_NE(at, std::string::npos) << real.out;
    // Takes the word between "Ver " and the next blank: "Ver 10.6.12-MariaDB for" gives
    // "10.6.12-MariaDB".
    const std::string found = real.out.substr(at + 4, real.out.find(' ', at + 4) - at - 4);
    // The cache is seeded for MariaDB only, so the expected line makes no sense for another
    // product and the test stops here.
    ASSERT_NE(found.find("MariaDB"), std::string::npos) << found;
    const std::string version = without_mariadb(found);

    harness::EolSetup eol;
    eol.seed("mariadb", cycle_of(version));
    harness::check_case(PLUGIN,
                        {"mysqld",
                         {},
                         "MariaDB v" + version + " (EOL 2999-12-31 -30d)|'sqldb-eol'=" + harness::perf_value(version) +
                             ";;;0;\n",
                         0},
                        eol.options());
}

TEST(SqldbEol, ThisHostsMariadbClientWithoutServer) {
    const auto real = harness::run("/usr/bin/mysql", {"--version"});
    // The client prints the release after "Distrib ", whose last letter and blank are searched for
    // here; the release runs up to the comma. Its "Ver" number is the client program's own.
    const size_t at = real.out.find("b ");
    ASSERT_NE(at, std::string::npos) << real.out;
    const std::string version = without_mariadb(real.out.substr(at + 2, real.out.find(',', at) - at - 2));

    harness::EolSetup eol;
    // Only the client is linked into the setup's directory, so the version has to come from the
    // plugin's second command.
    std::filesystem::create_symlink("/usr/bin/mysql", eol.bin() + "/mysql");
    eol.seed("mariadb", cycle_of(version));
    harness::check_case(PLUGIN,
                        {"mysql",
                         {},
                         "MariaDB v" + version + " (EOL 2999-12-31 -30d)|'sqldb-eol'=" + harness::perf_value(version) +
                             ";;;0;\n",
                         0},
                        eol.options(true));
}

TEST(SqldbEol, ServerFirstThenClient) {
    const char* mariadb_server = "mysqld  Ver 10.6.12-MariaDB-0ubuntu0.22.04.1 for debian-linux-gnu on x86_64 (Ubuntu 22.04)";
    const char* mariadb_client = "mysql  Ver 15.1 Distrib 10.6.12-MariaDB, for debian-linux-gnu (x86_64) using  EditLine wrapper";
    // This text holds neither "b " nor a comma, so the client pattern finds no version in it and
    // the case with this client alone ends as not found.
    const char* mysql_client = "mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)";
    const std::string example =
        "MariaDB v10.6.12 (EOL 2999-07-06 -30d, major 11.3.2 available, minor 10.11.8 available, patch 10.6.18 "
        "available)|'sqldb-eol'=10.612;;;0;\n";
    // In the "server first" case the client is a MySQL one, so a MariaDB line can only come from
    // the server's text.
    const struct {
        const char* name;
        const char* mysqld;  // nullptr: none
        const char* mysql;   // nullptr: none
        std::string want;
        int code;
    } cases[] = {
        {"MariaDB client", nullptr, mariadb_client, example, 0},
        {"server tells nothing, client does", "mysqld: unknown option", mariadb_client, example, 0},
        {"server first", "mysqld  Ver 10.6.12-MariaDB for debian-linux-gnu on x86_64", mysql_client, example, 0},
        {"distribution suffix kept",
         mariadb_server,
         nullptr,
         "MariaDB v10.6.12-0ubuntu0.22.04.1 (EOL 2999-07-06 -30d, major 11.3.2 available, minor 10.11.8 available, "
         "patch 10.6.18 available)|'sqldb-eol'=10.6120022041;;;0;\n",
         0},
        {"MySQL server from the table",
         "/usr/sbin/mysqld  Ver 5.7.44 for Linux on x86_64 (MySQL Community Server (GPL))",
         nullptr,
         "MySQL v5.7.44 (EOL 2023-10-21 -30d [WARNING], major 8.4.0 available)|'sqldb-eol'=5.744;;;0;\n",
         1},
        {"MySQL 8 client alone", nullptr, mysql_client, "MariaDB/MySQL not found.\n", 3},
        {"server tells nothing, no client", "mysqld: unknown option", nullptr, "MariaDB/MySQL not found.\n", 3},
        {"neither", nullptr, nullptr, "MariaDB/MySQL not found.\n", 3},
    };
    for (const auto& c : cases) {
        harness::EolSetup eol;
        // Only MariaDB cycles are seeded; the MySQL 5.7 case gets its dates from elsewhere.
        eol.seed("mariadb", R"([
            {"cycle": "11.3", "eol": "2999-05-16", "latest": "11.3.2"},
            {"cycle": "10.11", "eol": "2999-02-16", "latest": "10.11.8"},
            {"cycle": "10.6", "eol": "2999-07-06", "latest": "10.6.18"}])");
        // The stub prints its text only when its first argument is --version. The text stands in
        // single quotes in the script and must not contain one itself.
        if (c.mysqld) eol.stub("mysqld", std::string("[ \"$1\" = --version ] && echo '") + c.mysqld + "'\n");
        if (c.mysql) eol.stub("mysql", std::string("[ \"$1\" = --version ] && echo '") + c.mysql + "'\n");
        harness::check_case(PLUGIN, {c.name, {}, c.want, c.code}, eol.options(true));
    }
}

}  // namespace
