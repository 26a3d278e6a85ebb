// sqldb-schema-reuse against the fixture's server: table_definition_cache
// (400 at least on MariaDB) against the table count, which the test raises
// above 400 with tables of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Checks the plugin's exact output and exit code, with the expected table count taken by the same
// statement the plugin runs. The first test works on a live server: it sets the cache to 400 and
// checks a table count below that, then one above it, then a cache raised to exactly the count.
// Each count is read just before the plugin runs, and the two agree only if no table comes or goes
// in between. The second test feeds fixed values for the cases the live server does not give.
long long tables(fx::Admin& admin) {
    return admin.exec("select count(*) as cnt from information_schema.tables")[0]["cnt"].get<long long>();
}

TEST(SqldbSchemaReuse, ComparesTheCacheWithTheNumberOfTables) {
    fx::Admin admin;
    fx::GlobalSettings settings(admin);
    settings.set("table_definition_cache", "400");
    const long long before = tables(admin);
    // With 400 tables or more at the start, the first check could not tell a cache that is larger
    // than the count.
    ASSERT_LT(before, 400);
    auto ok = fx::check("sqldb-schema-reuse");
    EXPECT_EQ(ok.out,
              fmt::format("Everything is ok. table_definition_cache (400) is upper than number of tables "
                          "({0}).|'sqldb_schema_reuse'=400;;;0; 'mysql_total_tables'={0};;;0;\n",
                          before));
    EXPECT_EQ(ok.code, 0);

    fx::Scratch scratch(admin, "qmp_schema");
    // Both ends are included, so 411 - before tables are added and the count reaches 411 from any
    // start: 300 tables need 111 more.
    for (long long i = before; i <= 410; ++i)
        admin.exec(fmt::format("create table qmp_schema.t{} (i int) engine=memory", i));
    const long long count = tables(admin);
    ASSERT_GT(count, 400);
    auto low = fx::check("sqldb-schema-reuse");
    EXPECT_EQ(low.out,
              fmt::format("table_definition_cache (400) is lower than number of tables ({0}) [WARNING]. "
                          "Set table_definition_cache > {0} or to -1 (autosizing if supported)."
                          "|'sqldb_schema_reuse'=400;;;0; 'mysql_total_tables'={0};;;0;\n",
                          count));
    EXPECT_EQ(low.code, 1);

    // Exactly as many definitions as tables is enough.
    admin.set_global("table_definition_cache", std::to_string(count));
    // Guards the strict comparison in judge: with 411 against 411 the plugin must stay ok,
    // although the message still says "upper than".
    auto equal = fx::check("sqldb-schema-reuse");
    EXPECT_EQ(equal.out,
              fmt::format("Everything is ok. table_definition_cache ({0}) is upper than number of "
                          "tables ({0}).|'sqldb_schema_reuse'={0};;;0; 'mysql_total_tables'={0};;;0;\n",
                          count));
    EXPECT_EQ(equal.code, 0);
}

}  // namespace

// MySQL's autosizing value and a server without the setting, from a
// CannedServer.
TEST(SqldbSchemaReuse, CannedServers) {
    // The key is a piece of the plugin's own statement, so renaming the cnt alias there affects
    // this test too.
    const std::pair<std::string, nlohmann::ordered_json> count = {"as cnt", {{"cnt", 500}}};
    auto autosizing = fx::check_canned(
        "sqldb-schema-reuse", fx::Canned{.variables = {{"table_definition_cache", "-1"}}, .rows = {count}});
    EXPECT_EQ(autosizing.out,
              "table_definition_cache (-1) is in autosizing mode.|'sqldb_schema_reuse'=-1;;;0; "
              "'mysql_total_tables'=500;;;0;\n");
    EXPECT_EQ(autosizing.code, 0);
    // Without the variable, the sqldb_schema_reuse value must vanish from the perfdata rather than
    // appear as 0.
    auto unknown = fx::check_canned("sqldb-schema-reuse", fx::Canned{.rows = {count}});
    EXPECT_EQ(unknown.out, "Everything is ok.|'mysql_total_tables'=500;;;0;\n");
    EXPECT_EQ(unknown.code, 0);
}
