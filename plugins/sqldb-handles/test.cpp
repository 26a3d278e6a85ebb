// sqldb-handles against the fixture's server, whose open_files_limit is 105:
// few files open after FLUSH TABLES, most of them while a session holds
// MyISAM tables open with HANDLER ... OPEN.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
namespace db = lib::db_mysql;

// The braces are placeholders for fx::like, since the number of open files varies between runs;
// the limit is fixed and stays literal.
constexpr const char* PERF =
    "|'sqldb_handles_limit'=105;;;0; 'sqldb_handles'={};;;0; 'mysql_pct_files_open'={}%;;;0;100";

TEST(SqldbHandles, OkWhileFewFilesAreOpen) {
    fx::Admin admin;
    // Closes tables that earlier work left open, which could otherwise push the count towards the
    // threshold.
    admin.exec("flush tables");
    auto r = fx::check("sqldb-handles");
    EXPECT_PRED2(fx::like, r.out, std::string("{}% of open_files_limit used ({}/105.0).") + PERF + "\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(SqldbHandles, WarnsAbove85PercentOfTheLimit) {
    fx::Admin admin;
    // Declared after admin, so it is destroyed first, while the connection it was given still
    // exists.
    fx::Scratch scratch(admin, "qmp_handles");
    // At two files per MyISAM table, 52 tables can hold 104 files open, just under the limit of
    // 105 and well past the 85% threshold.
    for (int i = 0; i < 52; ++i)
        admin.exec(fmt::format("create table qmp_handles.t{} (i int) engine=myisam", i));
    admin.exec("flush tables");
    // Every table held open by a handler keeps its two files open.
    fx::Admin holder;
    // Numbers the tables from t0; with at most 52 steps it ends at t51, the last one created. The
    // holder session has to outlive both checks below, because its handlers close with it.
    int opened = 0;
    // Integer form of "more than 90%": 95 open files give 9500 > 9450, while 94 do not. Aiming
    // above 85 leaves a margin should a few files close before the check runs.
    ASSERT_TRUE(fx::drive([&] { holder.exec(fmt::format("handler qmp_handles.t{} open", opened++)); },
                          [&] { return admin.status("Open_files") * 100 > 90 * 105; }, 52));
    const std::string out =
        std::string("{}% of open_files_limit used ({}/105.0) [WARNING]. Set open_files_limit > 105.");
    auto r = fx::check("sqldb-handles");
    EXPECT_PRED2(fx::like, r.out, out + PERF + "\n");
    EXPECT_EQ(r.code, 1);
    // Runs while the handlers are still open: the warning text stays, and the exit code alone
    // drops to 0.
    auto always = fx::check("sqldb-handles", {"--always-ok"});
    EXPECT_PRED2(fx::like, always.out, out + " (always ok)" + PERF + "\n");
    EXPECT_EQ(always.code, 0);
}

}  // namespace

// Values this server cannot be brought to, from a CannedServer.
TEST(SqldbHandles, CannedServers) {
    // Both values are text, as judge reads them, so a case can also pass something that is no
    // number.
    auto server = [](const char* limit, const char* open) {
        fx::Canned c;
        c.variables = {{"open_files_limit", limit}};
        c.status = {{"Open_files", open}};
        return c;
    };
    fx::expect_canned(
        "sqldb-handles",
        {
            {"example", server("1024", "945"),
             "92.3% of open_files_limit used (945.0/1.0K) [WARNING]. Set open_files_limit > 1024.|"
             "'sqldb_handles_limit'=1024;;;0; 'sqldb_handles'=945;;;0; "
             "'mysql_pct_files_open'=92.3%;;;0;100\n",
             1},
            {"no limit", server("0", "945"),
             "0% of open_files_limit used (945.0/0.0).|'sqldb_handles_limit'=0;;;0; 'sqldb_handles'=945;;;0; "
             "'mysql_pct_files_open'=0%;;;0;100\n",
             0},
            {"85 % is still ok", server("1000", "850"),
             "85.0% of open_files_limit used (850.0/1.0K).|'sqldb_handles_limit'=1000;;;0; "
             "'sqldb_handles'=850;;;0; "
             "'mysql_pct_files_open'=85.0%;;;0;100\n",
             0},
            {"value missing", fx::Canned{.variables = {{"open_files_limit", "1024"}}},
             "std::runtime_error: the server did not report \"Open_files\"\n", 3},
            {"value not a number", server("many", "945"),
             "std::runtime_error: \"open_files_limit\" is not a whole number: \"many\"\n", 3},
        });
}
