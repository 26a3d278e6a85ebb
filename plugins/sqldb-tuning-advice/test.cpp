// sqldb-tuning-advice against the fixture's server brought into each
// finding by its settings, and a canned server without InnoDB.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Brings a live server from no finding to all three, then uses canned servers for what depends on
// missing engines or variables. The live test has to run the plugin once before it changes the
// settings, because the "ok" answer rests on the values the server starts with. Messages are
// compared exactly, as they hold no varying figures.
TEST(SqldbTuningAdvice, FindingsOfARealServer) {
    fx::Admin admin;
    auto ok = fx::check("sqldb-tuning-advice");
    EXPECT_EQ(ok.out, "Everything is ok.\n");
    EXPECT_EQ(ok.code, 0);

    fx::GlobalSettings settings(admin);
    settings.set("innodb_stats_on_metadata", "ON");
    settings.set("concurrent_insert", "NEVER");
    settings.set("innodb_file_per_table", "OFF");
    // The sentences come in the order in which the plugin checks, not in the order of the settings
    // above; the last one loses its trailing space.
    const std::string all =
        "Stat are updated during querying INFORMATION_SCHEMA [WARNING]. Set innodb_stats_on_metadata to OFF. "
        "Concurrent INSERTs are off [WARNING]. Set concurrent_insert to AUTO or ALWAYS. "
        "InnoDB File per table is not activated [WARNING]. Set innodb_file_per_table to ON.";
    auto r = fx::check("sqldb-tuning-advice");
    EXPECT_EQ(r.out, all + "\n");
    EXPECT_EQ(r.code, 1);
    // The findings and their markers stay; only the suffix and the exit code differ.
    auto always = fx::check("sqldb-tuning-advice", {"--always-ok"});
    EXPECT_EQ(always.out, all + " (always ok)\n");
    EXPECT_EQ(always.code, 0);
}

}  // namespace

TEST(SqldbTuningAdvice, CannedServers) {
    // The two settings that are not parameters are OFF in each server built here, so file per
    // table is a finding wherever InnoDB is present.
    auto server = [](const char* concurrent, bool innodb) {
        fx::Canned c;
        c.variables = {{"concurrent_insert", concurrent},
                       {"innodb_file_per_table", "OFF"},
                       {"innodb_stats_on_metadata", "OFF"}};
        // Otherwise the canned default engines stay, which the second case needs to include
        // InnoDB.
        if (!innodb) c.engines = {{"MyISAM", "DEFAULT"}, {"InnoDB", "NO"}};
        return c;
    };
    // The first case also covers the numeric "0" for concurrent_insert. The last leaves out two
    // variables: the absent stats setting is passed over, the absent file per table setting is
    // reported.
    fx::expect_canned("sqldb-tuning-advice",
                      {
                          {"no InnoDB: file per table not judged", server("0", false),
                           "Concurrent INSERTs are off [WARNING]. Set concurrent_insert to AUTO or ALWAYS.\n", 1},
                          {"InnoDB without file per table", server("ALWAYS", true),
                           "InnoDB File per table is not activated [WARNING]. Set innodb_file_per_table to ON.\n",
                           1},
                          {"older server without the stats setting", fx::Canned{.variables = {{"concurrent_insert", "1"}}},
                           "InnoDB File per table is not activated [WARNING]. Set innodb_file_per_table to ON.\n",
                           1},
                      });
}
