// sqldb-custom-statement against the fixture's server: single values, row
// counts, long results cut to their ends, empty results, values that are no
// numbers, and a session that never commits what a statement changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;
using harness::run_plugin;

// Runs the plugin as a program against a live server and compares its whole output and exit code
// with what a table of cases expects. Each case holds a name, the arguments, the expected text and
// the expected code, and a loop hands them to the checker one by one. Rows come from literals and
// the mysql.seq_1_to_N sequence tables where possible; tests that need a table of their own create
// it through an admin connection in a scratch schema. The failure and time-out cases end with code
// 3, while 0, 1 and 2 tell where a result lies against its range.
TEST(SqldbCustomStatement, Results) {
    // A result of one row and one column is judged by its value, and other results by their number
    // of rows. So 7 lies outside 0:5 and warns, while the row with two columns counts as 1, which
    // lies outside the range 0. The pipe in 'a|b' is expected as an exclamation mark, since a pipe
    // starts the performance data. An empty result stays OK even though 0 lies outside 5:10.
    const std::vector<Case> cases = {
        {"one value outside the warning range", {"--warning-query", "select 7 as n", "-w", "0:5"},
         "7 results from warning query `select 7 as n` [WARNING]\n\nn \n--\n7|'cnt_warn'=7;;;; 'cnt_crit'=0;;;;\n", 1},
        {"one row of two columns counts as a row", {"--critical-query", "select 'a|b' as x, 2 as y", "-c", "0"},
         "1 result from critical query `select 'a!b' as x, 2 as y` [CRITICAL]\n\nx   ! y \n----+---\na!b ! 2"
         "|'cnt_warn'=0;;;; 'cnt_crit'=1;;;;\n",
         2},
        {"an empty result is ok whatever the range",
         {"--warning-query", "select 1 from dual where false", "-w", "5:10"},
         "0 results from warning query `select 1 from dual where false`|'cnt_warn'=0;;;; 'cnt_crit'=0;;;;\n", 0},
        {"a number as text", {"--warning-query", "select '42' as v", "--critical-query", "select 1.5 as f"},
         "42 results from warning query `select '42' as v` and 1.5 result from critical query `select 1.5 as "
         "f`\n\nv  \n---\n42 \n\nf   \n----\n1.5|'cnt_warn'=42;;;; 'cnt_crit'=1.5;;;;\n",
         0},
    };
    for (const auto& c : cases) check_case(fx::check("sqldb-custom-statement", c.args), c);
}

TEST(SqldbCustomStatement, LongResultsShowTheirEnds) {
    // Twelve rows exceed the five first and five last that are shown, so rows 6 and 7 are missing
    // from the expected table, while the count and the performance data still say 12.
    auto r = fx::check("sqldb-custom-statement",
                       {"--warning-query", "select seq as a, seq * 2 as b from mysql.seq_1_to_12", "-w", "12"});
    EXPECT_EQ(r.out,
              "12 results from warning query `select seq as a, seq * 2 as b from mysql.seq_1_to_12`\n\n"
              "Attention: Table below is truncated, showing the 5 first and the 5 last items.\n\n"
              "a  ! b  \n---+----\n1  ! 2  \n2  ! 4  \n3  ! 6  \n4  ! 8  \n5  ! 10 \n8  ! 16 \n9  ! 18 \n10 ! 20 \n"
              "11 ! 22 \n12 ! 24|'cnt_warn'=12;;;; 'cnt_crit'=0;;;;\n");
    // The range "12" runs from 0 to 12 with both ends inside, so a count of 12 does not warn.
    EXPECT_EQ(r.code, 0);
}

// A DECIMAL or an unsigned BIGINT cell is shown as the server returns it
// and compared as a number, however many digits it has.
TEST(SqldbCustomStatement, NumbersAsTheServerWritesThem) {
    fx::Admin admin;
    // Declared after admin, which it is given, so it is destroyed before that connection is.
    fx::Scratch scratch(admin, "qmp_unsigned");
    admin.exec("create table qmp_unsigned.t (n bigint unsigned)");
    admin.exec("insert into qmp_unsigned.t values (10000000000000000000)");
    // The plugin reads over a session of its own and sees the row only once it is committed.
    admin.commit();
    // The server returns this as 7.50. Judged as a number it equals the bound 7.5, which a
    // comparison of the texts would miss.
    const std::string seven = "select cast(7.5 as decimal(4,2)) as d";
    // These are 19 significant digits, while a double keeps about 15 to 17, so a detour through
    // double would change the text shown.
    const std::string big = "select 12345678901234567.89 as big";
    // All 64 bits set give 18446744073709551615, which no signed 64-bit integer can hold.
    const std::string all_ones = "select ~0 as v";
    // One more than the largest signed 64-bit number. 9223372036854775807 and 9223372036854775808
    // round to the same double, so the two cases with these bounds only come out differently when
    // the comparison is exact.
    const std::string two_63 = "select cast(9223372036854775808 as unsigned) as v";
    const std::string column = "select n from qmp_unsigned.t";
    // The whole output of one statement whose one cell is `value`.
    auto single = [](const std::string& kind, const std::string& sql, const std::string& head,
                     const std::string& value, const std::string& marker) {
        // The column is one wider than the value: for the 20 digits of 18446744073709551615 the
        // heading "v" gets 20 blanks and the rule 21 dashes. The value itself ends the table and
        // has no trailing blank. The heading must not be longer than the value plus one, or the
        // unsigned subtraction wraps around.
        return value + " results from " + kind + " query `" + sql + "`" + marker + "\n\n" + head +
               std::string(value.size() + 1 - head.size(), ' ') + "\n" + std::string(value.size() + 1, '-') + "\n" +
               value + "|'cnt_warn'=" + (kind == "warning" ? value : "0") + ";;;; 'cnt_crit'=" +
               (kind == "critical" ? value : "0") + ";;;;\n";
    };
    // A range starting with "~:" has no lower limit, so only the upper bound matters there. The
    // column's value 10000000000000000000 is just one above its bound 9999999999999999999.
    const std::vector<Case> cases = {
        {"inside the range", {"--warning-query", seven, "-w", "7.5"},
         "7.50 results from warning query `" + seven + "`\n\nd    \n-----\n7.50|'cnt_warn'=7.50;;;; 'cnt_crit'=0;;;;\n",
         0},
        {"outside it", {"--warning-query", seven, "-w", "7.49"},
         "7.50 results from warning query `" + seven + "` [WARNING]\n\nd    \n-----\n7.50"
         "|'cnt_warn'=7.50;;;; 'cnt_crit'=0;;;;\n",
         1},
        {"more digits than a double holds", {"--critical-query", big, "-c", "12345678901234000"},
         "12345678901234567.89 results from critical query `" + big + "` [CRITICAL]\n\n"
         "big                  \n---------------------\n12345678901234567.89"
         "|'cnt_warn'=0;;;; 'cnt_crit'=12345678901234567.89;;;;\n",
         2},
        {"the largest unsigned BIGINT", {"--warning-query", all_ones, "-w", "~:100"},
         single("warning", all_ones, "v", "18446744073709551615", " [WARNING]"), 1},
        {"2^63 at its bound", {"--warning-query", two_63, "-w", "9223372036854775808"},
         single("warning", two_63, "v", "9223372036854775808", ""), 0},
        {"2^63 one above its bound", {"--critical-query", two_63, "-c", "9223372036854775807"},
         single("critical", two_63, "v", "9223372036854775808", " [CRITICAL]"), 2},
        {"a BIGINT UNSIGNED column", {"--warning-query", column, "-w", "~:9999999999999999999"},
         single("warning", column, "n", "10000000000000000000", " [WARNING]"), 1},
    };
    for (const auto& c : cases) check_case(fx::check("sqldb-custom-statement", c.args), c);
}

// The connect time-out does not bound a statement: the run's deadline does
// (the fixed bound, here set to 8 seconds), and a statement it cuts ends
// the run there.
TEST(SqldbCustomStatement, StatementsKeepToTheRunsDeadline) {
    // The sleeps lie on either side of the 8-second bound, and both exceed their --timeout.
    // sleep(5) finishes and returns the single value 0, whereas sleep(20) is cut.
    const std::vector<Case> cases = {
        {"longer than --timeout, within the run's bound", {"--warning-query", "select sleep(5) as s", "--timeout", "1"},
         "0 results from warning query `select sleep(5) as s`\n\ns \n--\n0|'cnt_warn'=0;;;; 'cnt_crit'=0;;;;\n", 0},
        {"beyond the run's bound", {"--critical-query", "select sleep(20) as s", "--timeout", "2"},
         "The run was stopped after 8 seconds while waiting for the database server's answer to the critical "
         "query.\n",
         3},
    };
    for (const auto& c : cases)
        check_case(fx::check("sqldb-custom-statement", c.args, {.env = {{"QMP_RUN_TIMEOUT", "8"}}}), c);
}

// An answer beyond the bounds of one statement ends UNKNOWN naming the
// statement and the bound; only the rows shown are kept, so an answer up to
// the bound is counted whole.
TEST(SqldbCustomStatement, TooLargeAnswersEndUnknown) {
    // Each case passes one bound by the smallest step: 100001 rows against 100000, and 17 rows of
    // 1 MiB against 16 MiB. The 17 rows stay far below the row bound, so only the size can end
    // that run.
    const std::vector<Case> cases = {
        {"too many rows", {"--warning-query", "select seq from mysql.seq_1_to_100001"},
         "The database server sent more than 100000 rows for the warning query.\n", 3},
        {"too many bytes", {"--critical-query", "select repeat('x', 1048576) as x from mysql.seq_1_to_17"},
         "The database server sent more than 16 MiB for the critical query.\n", 3},
    };
    for (const auto& c : cases) check_case(fx::check("sqldb-custom-statement", c.args), c);
    // Exactly the bound is still accepted and counted in full.
    const auto bound = fx::check("sqldb-custom-statement", {"--warning-query", "select seq from mysql.seq_1_to_100000"});
    EXPECT_TRUE(bound.out.starts_with("100000 results from warning query")) << bound.out;
    // The column is seven wide, so five-digit values carry two blanks; the last value is followed
    // directly by the performance data.
    EXPECT_NE(bound.out.find("\n99996  \n99997  \n99998  \n99999  \n100000|"), std::string::npos) << bound.out;
    EXPECT_EQ(bound.code, 0);
}

TEST(SqldbCustomStatement, Failures) {
    // A single cell has to be a number: NULL and 'abc' end UNKNOWN, unlike the text '42' in the
    // Results test, which is taken as 42.
    const std::vector<Case> cases = {
        {"nothing to run", {}, "Nothing to check, no queries provided.\n", 3},
        {"NULL", {"--warning-query", "select null as n"},
         "std::runtime_error: the warning query returned a single value that is not a number: NULL\n", 3},
        {"text", {"--critical-query", "select 'abc' as t"},
         "std::runtime_error: the critical query returned a single value that is not a number: \"abc\"\n", 3},
    };
    for (const auto& c : cases) check_case(fx::check("sqldb-custom-statement", c.args), c);
    auto bad = fx::check("sqldb-custom-statement", {"--warning-query", "selec 1"});
    EXPECT_EQ(bad.code, 3);
    // What follows "Error: " is the server's own wording, so only the start is compared.
    EXPECT_TRUE(bad.out.starts_with("Query failed: selec 1, Error: ")) << bad.out;
}

TEST(SqldbCustomStatement, NeverCommits) {
    fx::Admin admin;
    fx::Scratch scratch(admin, "qmp_custom");
    // InnoDB is named because it is transactional; in an engine without transactions the row would
    // stay whether or not the plugin commits.
    admin.exec("create table qmp_custom.t (i int) engine=innodb");
    admin.commit();
    auto r = run_plugin("sqldb-custom-statement", {"--defaults-file", fx::file("admin.cnf"), "--warning-query",
                                                   "insert into qmp_custom.t values (1)"});
    // An insert returns no rows and reads as 0 results without a table. This output and code 0
    // also show that the insert was accepted; a refused one would leave the table empty too and
    // prove nothing about commits.
    EXPECT_EQ(r.out, "0 results from warning query `insert into qmp_custom.t values (1)`|'cnt_warn'=0;;;; "
                     "'cnt_crit'=0;;;;\n");
    EXPECT_EQ(r.code, 0);
    // Counted over the admin's own session, after the plugin has ended, so a row would show up
    // here only if the plugin had committed it.
    EXPECT_EQ(admin.exec("select count(*) as n from qmp_custom.t").at(0).at("n"), 0);
}

}  // namespace
