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
    const auto caught_up = [&] {
        const auto s = replica_status(replica);
        return s.is_object() && s.value("Slave_IO_Running", "") == "Yes" && s.value("Slave_SQL_Running", "") == "Yes" &&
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
    const auto behind = [&] {
        const auto s = replica_status(replica);
        const auto lag = s.is_object() ? s.value("Seconds_Behind_Master", nlohmann::ordered_json()) : nullptr;
        return lag.is_number() && lag.get<long long>() > 0;
    };
    ASSERT_TRUE(fx::drive([] { usleep(50000); }, behind, 200)) << replica_status(replica).dump();
    check_case(replication(cnf, {"--always-ok"}),
               Case{"lagging", {}, ROLE + "This Replica is lagging behind Primary [WARNING]. (always ok)\n", 0});
    replica.exec("stop slave");
}

}  // namespace
