// sqldb-replication against the fixture's server as primary and a replica
// of it on a second loopback port: standalone, primary with a registered
// replica, a replica up to date with read_only off and on, a stopped I/O
// thread, and a replica held back by master_delay.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/mariadb.hpp"

namespace {

namespace fx = harness::mariadb;
using harness::Case;
using harness::check_case;

const std::string ROLE =
    "Galera Synchronous replication: NO. Binlog format: MIXED, XA support enabled: ON. Semi synchronous "
    "Primary: OFF. Semi synchronous Replica: OFF. ";

// The plugin as root of the server whose admin.cnf is given: only such an
// account may list the registered replicas.
harness::RunResult replication(const std::string& admin_cnf, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--defaults-file", admin_cnf};
    args.insert(args.end(), more.begin(), more.end());
    return harness::run_plugin("sqldb-replication", args);
}

// The first row of the replica's status.
nlohmann::ordered_json replica_status(fx::Admin& admin) {
    const auto rows = admin.exec("show slave status");
    return rows.empty() ? nlohmann::ordered_json() : rows.front();
}

TEST(SqldbReplication, PrimaryAndReplica) {
    check_case(replication(fx::file("admin.cnf")),
               Case{"standalone, whatever the severity", {}, ROLE + "This is a standalone server.\n", 0});
    check_case(replication(fx::file("admin.cnf"), {"--severity", "crit"}),
               Case{"standalone crit", {}, ROLE + "This is a standalone server.\n", 0});

    fx::Admin primary;
    primary.exec("create user 'qmp_repl'@'127.0.0.1' identified by 'qmp-repl-pw'");
    struct DropUser {
        fx::Admin& admin;
        ~DropUser() {
            try {
                admin.exec("drop user 'qmp_repl'@'127.0.0.1'");
                admin.exec("drop database if exists qmp_lag");
            } catch (const std::exception&) {
            }
        }
    } drop_user{primary};
    primary.exec("grant replication slave on *.* to 'qmp_repl'@'127.0.0.1'");
    const std::string position = lib::db_mysql::cell_text(primary.exec("select @@gtid_binlog_pos as p").at(0), "p");

    fx::Instance server;
    const std::string cnf = server.file("admin.cnf");
    fx::Admin replica(cnf);
    replica.exec("set global server_id = 2");
    replica.exec("set global gtid_slave_pos = %s", {position});
    replica.exec(fmt::format("change master to master_host='127.0.0.1', master_port={}, master_user='qmp_repl', "
                             "master_password='qmp-repl-pw', master_use_gtid=slave_pos",
                             lib::txt::strip(harness::read_file(fx::file("port")))));
    replica.exec("start slave");
    // A lag of 0 alone does not tell a replica that is up to date: before
    // the I/O thread has read anything the lag is 0 too, and the events that
    // open the primary's binary log carry its older time. Up to date is the
    // SQL thread idle at the end of its relay log with everything the I/O
    // thread read executed, and the I/O thread at the primary's end.
    const auto caught_up = [&] {
        const auto s = replica_status(replica);
        if (!s.is_object()) return false;
        const auto primary_at = primary.exec("show master status").at(0);
        const auto text = [&](const char* key) { return lib::db_mysql::cell_text(s, key); };
        return text("Slave_IO_Running") == "Yes" && text("Slave_SQL_Running") == "Yes" &&
               text("Slave_SQL_Running_State").find("read all relay log") != std::string::npos &&
               text("Master_Log_File") == lib::db_mysql::cell_text(primary_at, "File") &&
               text("Read_Master_Log_Pos") == lib::db_mysql::cell_text(primary_at, "Position") &&
               text("Relay_Master_Log_File") == text("Master_Log_File") &&
               text("Exec_Master_Log_Pos") == text("Read_Master_Log_Pos") &&
               s.value("Seconds_Behind_Master", nlohmann::ordered_json()) == 0;
    };
    ASSERT_TRUE(fx::drive([] { usleep(50000); }, caught_up, 200)) << replica_status(replica).dump();

    check_case(replication(fx::file("admin.cnf")),
               Case{"primary",
                    {},
                    "Galera Synchronous replication: NO. This server is acting as primary for 1 server. Binlog "
                    "format: MIXED, XA support enabled: ON. Semi synchronous Primary: OFF. Semi synchronous Replica: "
                    "OFF. No replication setup for this server, or replication not started.\n",
                    0});
    check_case(replication(cnf),
               Case{"replica writable",
                    {},
                    ROLE + "This Replica is running with the read_only option disabled [WARNING]. This Replica is "
                           "up to date with Primary.\n",
                    1});
    replica.commit();
    replica.exec("set global read_only = ON");
    check_case(replication(cnf), Case{"replica read-only", {}, ROLE + "This Replica is up to date with Primary.\n", 0});

    replica.exec("stop slave io_thread");
    check_case(replication(cnf),
               Case{"I/O thread stopped", {}, ROLE + "This Replica is not running but seems to be configured [WARNING].\n", 1});
    check_case(replication(cnf, {"--severity", "crit"}),
               Case{"I/O thread stopped, crit",
                    {},
                    ROLE + "This Replica is not running but seems to be configured [CRITICAL].\n",
                    2});

    replica.exec("stop slave");
    replica.exec("change master to master_delay = 3600");
    replica.exec("start slave");
    primary.exec("create database qmp_lag");
    // The lag counts from the held-back event only once the SQL thread waits
    // on it; from then on it grows. Before, an older event of the primary's
    // binary log can show a lag for a moment that the idle thread then resets.
    const auto behind = [&] {
        const auto s = replica_status(replica);
        if (!s.is_object()) return false;
        const auto lag = s.value("Seconds_Behind_Master", nlohmann::ordered_json());
        return lib::db_mysql::cell_text(s, "Slave_SQL_Running_State").find("MASTER_DELAY") != std::string::npos &&
               lag.is_number() && lag.get<long long>() > 0;
    };
    ASSERT_TRUE(fx::drive([] { usleep(50000); }, behind, 200)) << replica_status(replica).dump();
    check_case(replication(cnf, {"--always-ok"}),
               Case{"lagging", {}, ROLE + "This Replica is lagging behind Primary [WARNING]. (always ok)\n", 0});
    replica.exec("stop slave");
}

}  // namespace
