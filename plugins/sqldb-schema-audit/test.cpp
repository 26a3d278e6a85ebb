// sqldb-schema-audit against the fixture's server: a schema of views only,
// one that mixes engines, collations and character sets, one whose indexes
// outgrow its data past 10 MiB, and one below that size.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

TEST(SqldbSchemaAudit, ReportsEverySchemaFinding) {
    check_case(fx::check("sqldb-schema-audit"), Case{"the seeded schema is uniform", {}, "Everyhing is ok.\n", 0});

    fx::Admin admin;
    fx::Scratch views(admin, "qmp_views");
    fx::Scratch mixed(admin, "qmp_mixed");
    fx::Scratch index(admin, "qmp_idx");
    fx::Scratch small(admin, "qmp_small");
    admin.exec("create view qmp_views.v as select 1 as x");
    admin.exec("create table qmp_mixed.a (s varchar(10)) engine=innodb charset latin1");
    admin.exec("create table qmp_mixed.b (s varchar(10)) engine=myisam charset utf8mb4");
    // Three keys over three integers: the index files grow to four times the data.
    for (const char* schema : {"qmp_idx", "qmp_small"})
        admin.exec(fmt::format("create table {}.t (a int not null, b int not null, c int not null, key(a, b, c), "
                               "key(b, c, a), key(c, a, b)) engine=myisam pack_keys=0",
                               schema));
    admin.exec("insert into qmp_idx.t select seq, seq, seq from mysql.seq_1_to_200000");
    admin.exec("insert into qmp_small.t select seq, seq, seq from mysql.seq_1_to_100000");

    check_case(fx::check("sqldb-schema-audit"),
               Case{"findings",
                    {},
                    "There are warnings.\n\n"
                    "* Index size is larger than data size: qmp_idx (10.7MiB / 2.5MiB)\n"
                    "* Multi storage engines (use one storage engine for all tables): qmp_mixed (2x), qmp_views (0x)\n"
                    "* Multi collations (use one collation for all tables): qmp_mixed (2x)\n"
                    "* Multi table engines (use one engine for all tables): qmp_mixed (2x)\n"
                    "* Multi charsets for text-like cols (use one charset for all cols if possible): qmp_mixed (2x)\n"
                    "* Multi collations for text-like cols (use one charset for all cols if possible): qmp_mixed "
                    "(2x)\n",
                    1});
}

}  // namespace
