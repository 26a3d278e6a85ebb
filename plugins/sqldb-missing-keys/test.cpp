// sqldb-missing-keys against the fixture's server: base tables without any
// index are listed, tables with only a primary key and views are not, and a
// schema name holding a backtick and a double quote is audited like any other.
#include <gtest/gtest.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

TEST(SqldbMissingKeys, ListsTablesWithoutAnyIndex) {
    check_case(fx::check("sqldb-missing-keys"), Case{"the seeded schemas all have keys", {}, "Everyhing is ok.\n", 0});

    fx::Admin admin;
    fx::Scratch keys(admin, "qmp_keys");
    fx::Scratch odd(admin, "qmp`o\"dd");
    admin.exec("create table qmp_keys.nokey (a int)");
    admin.exec("create table qmp_keys.pk (a int primary key)");
    admin.exec("create view qmp_keys.v as select 1 as x");
    admin.exec("create table `qmp``o\"dd`.t (a int)");
    admin.exec("create table `qmp``o\"dd`.u (a int, key(a))");
    const auto r = fx::check("sqldb-missing-keys");
    EXPECT_EQ(r.code, 1);
    // The server chooses the order of the schemas.
    EXPECT_TRUE(r.out == "Tables without indexes [WARNING]:\n* qmp_keys.nokey\n* qmp`o\"dd.t\n" ||
                r.out == "Tables without indexes [WARNING]:\n* qmp`o\"dd.t\n* qmp_keys.nokey\n")
        << r.out;
    const auto always = fx::check("sqldb-missing-keys", {"--always-ok"});
    EXPECT_EQ(always.code, 0);
    EXPECT_TRUE(always.out.ends_with(" (always ok)\n")) << always.out;
}

}  // namespace
