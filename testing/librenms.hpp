// Shared by the tests of the LibreNMS database plugins: runs against the
// LibreNMS database that the MariaDB fixture's server holds
// (testing/mariadb-seed/librenms.sql).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/mariadb.hpp"
#include "testing/run.hpp"

namespace harness::librenms {

// Runs `plugin` with `args` after the option file whose default database is
// LibreNMS's.
inline RunResult run(std::string_view plugin, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--defaults-file", mariadb::file("librenms.cnf")};
    all.insert(all.end(), args.begin(), args.end());
    return run_plugin(plugin, all);
}

// A run as an account that may not read the tables (with `more`) ends
// UNKNOWN with the server's refusal of the statement that begins so.
inline void expect_refused(std::string_view plugin, std::string_view statement, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--defaults-file", mariadb::file("no-select.cnf")};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = run_plugin(plugin, args);
    EXPECT_TRUE(r.out.starts_with("Query failed: " + std::string(statement))) << r.out;
    EXPECT_NE(r.out.find(", Error: SELECT command denied to user 'qmp_noselect'@"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "");
}

}  // namespace harness::librenms
