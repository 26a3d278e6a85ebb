// sqldb-throughput against the fixture's server (always OK, no
// --always-ok) and canned servers for the read/write split.
#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;

// Checks the plugin's output and exit codes on a live server and on canned ones. Live figures
// cannot be foreseen, so that test compares the shape of the line through a pattern and then makes
// sure that --always-ok is refused. The canned test fixes each counter and compares the whole
// text, including the unrounded shares in the perfdata.
TEST(SqldbThroughput, FiguresOfARealServer) {
    auto r = fx::check("sqldb-throughput");
    // {t} takes the uptime text, {} a single figure; labels, units and the 0 to 100 range of the
    // shares must match literally.
    EXPECT_PRED2(fx::like, r.out,
                 "Up {t} ({} q [{} qps], {} conn, TX: {}, RX: {}); Read/Write: {}%/{}%|"
                 "'mysql_bytes_received'={}B;;;0; 'mysql_bytes_sent'={}B;;;0; 'mysql_com_delete'={}c;;;0; "
                 "'mysql_com_insert'={}c;;;0; 'mysql_com_replace'={}c;;;0; 'mysql_com_select'={}c;;;0; "
                 "'mysql_com_update'={}c;;;0; 'sqldb_sessions'={}c;;;0; 'mysql_questions'={}c;;;0; "
                 "'mysql_uptime'={}s;;;0; 'mysql_qps'={};;;0; 'mysql_pct_reads'={}%;;;0;100 "
                 "'mysql_pct_writes'={}%;;;0;100\n");
    EXPECT_EQ(r.code, 0);
    // The option is not offered here, so it ends as a usage error with 3 (UNKNOWN) and not with 0.
    auto refused = fx::check("sqldb-throughput", {"--always-ok"});
    EXPECT_EQ(refused.code, 3);
}

}  // namespace

TEST(SqldbThroughput, CannedServers) {
    // Only reads and inserts vary. 90061 seconds are 86400 + 3600 + 61, shown as "1D 1h"; the same
    // number of questions makes the rate exactly 1.0.
    auto server = [](const char* select, const char* insert) {
        fx::Canned c;
        c.status = {{"Bytes_received", "2048"}, {"Bytes_sent", "1500000"}, {"Com_delete", "0"},
                    {"Com_insert", insert},      {"Com_replace", "0"},        {"Com_select", select},
                    {"Com_update", "0"},         {"Connections", "12"},       {"Questions", "90061"},
                    {"Uptime", "90061"}};
        return c;
    };
    // The perfdata up to the first counter that differs between the cases.
    const std::string head =
        "|'mysql_bytes_received'=2048B;;;0; 'mysql_bytes_sent'=1500000B;;;0; 'mysql_com_delete'=0c;;;0; ";
    // Without reads the shares are the integers 0 and 100. With two reads to one write the message
    // rounds to 66.7 and 33.3, while the perfdata keeps all the digits of the doubles.
    fx::expect_canned(
        "sqldb-throughput",
        {
            {"nothing read nor written", server("0", "0"),
             "Up 1D 1h (90.1K q [1.0 qps], 12.0 conn, TX: 1.5M, RX: 2.0K); Read/Write: 0%/100%" + head +
                 "'mysql_com_insert'=0c;;;0; 'mysql_com_replace'=0c;;;0; 'mysql_com_select'=0c;;;0; "
                 "'mysql_com_update'=0c;;;0; 'sqldb_sessions'=12c;;;0; 'mysql_questions'=90061c;;;0; "
                 "'mysql_uptime'=90061s;;;0; 'mysql_qps'=1.0;;;0; 'mysql_pct_reads'=0%;;;0;100 "
                 "'mysql_pct_writes'=100%;;;0;100\n",
             0},
            {"two reads to one write", server("2", "1"),
             "Up 1D 1h (90.1K q [1.0 qps], 12.0 conn, TX: 1.5M, RX: 2.0K); Read/Write: 66.7%/33.3%" + head +
                 "'mysql_com_insert'=1c;;;0; 'mysql_com_replace'=0c;;;0; 'mysql_com_select'=2c;;;0; "
                 "'mysql_com_update'=0c;;;0; 'sqldb_sessions'=12c;;;0; 'mysql_questions'=90061c;;;0; "
                 "'mysql_uptime'=90061s;;;0; 'mysql_qps'=1.0;;;0; 'mysql_pct_reads'=66.66666666666666%;;;0;100 "
                 "'mysql_pct_writes'=33.33333333333334%;;;0;100\n",
             0},
        });
}
