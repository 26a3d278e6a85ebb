// sqldb-redo-stalls against the fixture's server (2 MiB log buffer): the
// waits it had so far, then more after large BLOB writes that outrun the
// log buffer.
#include <gtest/gtest.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

constexpr const char* PERF =
    "|'mysql_innodb_log_buffer_size'=2097152B;;;0; 'sqldb_redo_stalls'={}c;;;0; "
    "'mysql_innodb_log_writes'={}c;;;0;\n";
constexpr const char* WARN =
    "{} InnoDB log buffer waits / {} writes [WARNING]. Set innodb_log_buffer_size > 2.0MiB.";

TEST(SqldbRedoStalls, ReportsWaitsForTheLogBuffer) {
    fx::Admin admin;
    // Waits only ever grow: a server that already had some is judged so.
    const bool waited = admin.status("Innodb_log_waits") > 0;
    auto before = fx::check("sqldb-redo-stalls");
    EXPECT_PRED2(fx::like, before.out,
                 std::string(waited ? WARN : "0.0 InnoDB log buffer waits / {} writes.") + PERF);
    EXPECT_EQ(before.code, waited ? 1 : 0);

    fx::Scratch scratch(admin, "qmp_redo");
    admin.exec("create table qmp_redo.t (i int auto_increment primary key, b longblob) engine=innodb");
    const long long waits = admin.status("Innodb_log_waits");
    ASSERT_TRUE(fx::drive(
        [&] {
            admin.exec("insert into qmp_redo.t (b) values (repeat('y', 4000000))");
            admin.commit();
            admin.exec("delete from qmp_redo.t");  // the space is used again
            admin.commit();
        },
        [&] { return admin.status("Innodb_log_waits") > waits; }, 60));
    auto after = fx::check("sqldb-redo-stalls");
    EXPECT_PRED2(fx::like, after.out, std::string(WARN) + PERF);
    EXPECT_EQ(after.code, 1);
    EXPECT_EQ(after.out.find("'sqldb_redo_stalls'=0c"), std::string::npos);
}

}  // namespace

// A server without InnoDB, from a CannedServer.
TEST(SqldbRedoStalls, WithoutInnodb) {
    fx::Canned canned;
    canned.engines = {{"MyISAM", "DEFAULT"}, {"Aria", "YES"}};
    canned.variables = {{"innodb_log_buffer_size", "16777216"}};
    canned.status = {{"Innodb_log_waits", "0"}, {"Innodb_log_writes", "5"}};
    auto r = fx::check_canned("sqldb-redo-stalls", canned);
    EXPECT_EQ(r.out, "InnoDB Storage Engine not available.\n");
    EXPECT_EQ(r.code, 3);
}
