// sqldb-engine-audit against the fixture's server: a fragmented table over
// 100 MiB whose name holds a full stop and a backtick gets an OPTIMIZE line
// that quotes schema and table apart, and auto-increment counters are
// compared with 75 % of the largest unsigned number exactly.
#include <gtest/gtest.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

TEST(SqldbEngineAudit, FragmentedTablesAndAutoIncrements) {
    // Every user table of the seed is InnoDB, the default engine: no engine line.
    check_case(fx::check("sqldb-engine-audit"), Case{"nothing to report", {}, "Everyhing is ok.\n", 0});

    fx::Admin admin;
    fx::Scratch frag(admin, "qmp_frag");
    fx::Scratch ai(admin, "qmp_ai");
    // About 107 MiB of MyISAM rows, a fifth of them deleted: 21 MiB free.
    admin.exec("create table qmp_frag.`a.b``c` (a int not null, b char(200) not null) engine=myisam");
    admin.exec("insert into qmp_frag.`a.b``c` select seq, 'x' from mysql.seq_1_to_540000");
    admin.exec("delete from qmp_frag.`a.b``c` where a % 5 = 0");
    // 75 % of 18446744073709551615 is 13835058055282163711.25.
    admin.exec("create table qmp_ai.near (id bigint unsigned auto_increment primary key) "
               "auto_increment=18446744073709551000");
    admin.exec("create table qmp_ai.at75 (id bigint unsigned auto_increment primary key) "
               "auto_increment=13835058055282163712");
    admin.exec("create table qmp_ai.below (id bigint unsigned auto_increment primary key) "
               "auto_increment=13835058055282163711");
    admin.exec("create table qmp_ai.small (id tinyint unsigned auto_increment primary key) auto_increment=250");

    check_case(fx::check("sqldb-engine-audit"),
               Case{"findings",
                    {},
                    "There are warnings.\n\n"
                    "* 1 fragmented table\n"
                    "* OPTIMIZE TABLE `qmp_frag`.`a.b``c`; -- can free 21.1MiB\n"
                    "* Total freed space after all OPTIMIZE TABLEs: 21.1MiB\n"
                    "* qmp_ai.at75 has an autoincrement value near max capacity (75.0%)\n"
                    "* qmp_ai.near has an autoincrement value near max capacity (100.0%)\n",
                    1});
}

}  // namespace
