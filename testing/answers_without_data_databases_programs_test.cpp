// Answers without the data a check judges, for the database plugins and the
// LibreNMS plugins: a server that does not report a variable or status value
// a rule needs (a CannedServer stands in for servers of other releases), a
// row without the column judged (servers name some columns differently by
// release), a list the account may not read, a state LibreNMS has no
// translation for, an API answer without its list. Each run ends with a
// line naming what is missing: never OK for nothing read, never an empty
// line.
//
// Left out on purpose: the answers whose emptiness is itself the finding
// (no tables without an index, no unused engine, no anonymous account, no
// device or sensor matching the filters, no certificate in the database, no
// replica status on a standalone server): those print the texts of their
// plugins' own tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/mariadb.hpp"
#include "testing/run.hpp"

namespace {

namespace fx = harness::mariadb;
using json = nlohmann::ordered_json;

// One row of the test's table. The run is held as a closure, so building the table starts no
// plugin; the loop at the end of the test calls them one by one. Together, out and code are the
// result that run must give.
struct Missing {
    const char* name;  // the plugin and what its answer lacks
    // Takes no arguments: whatever a run needs, such as plugin, scripted answers, options or
    // command line, is already bound in the closure. That lets runs against a canned server, a
    // real database and an HTTP server share one table.
    std::function<harness::RunResult()> run;
    // The whole output, including the final newline, not just the status line. The rows with
    // tables and performance data therefore spell out the padding of every column.
    std::string out;
    // The exit code, 3 (UNKNOWN) in every row below: a check that could not read its value reports
    // neither OK nor a WARNING or CRITICAL it has no ground for.
    int code;
};

// Binds a plugin to a scripted database server for a later run. The server description is taken by
// value, so a row can write it in place with designated initializers and name just the variables,
// status values and rows that the server is to report.
std::function<harness::RunResult()> canned(const char* plugin, fx::Canned server,
                                           harness::RunOptions options = {}) {
    // Captures by copy, because the closure is called long after this function has returned and
    // references to its parameters would dangle. For plugin only the pointer is copied, so it has
    // to be a string that outlives the table, as the literals in the rows do.
    return [=] { return fx::check_canned(plugin, server, {}, options); };
}

// Binds a plugin to the real test database. The option file named by cnf decides which account the
// plugin logs in with: no-select.cnf, for instance, leads to the user that is denied SELECT on
// mysql.user. Further arguments follow after the option file.
std::function<harness::RunResult()> real(const char* plugin, const std::string& cnf,
                                         std::vector<std::string> args = {}) {
    return [=] {
        // Built afresh inside the closure: the captured args are const there, and a new vector
        // keeps each call's command line the same. The path of the option file is also looked up
        // only when the run starts.
        std::vector<std::string> all = {"--defaults-file", fx::file(cnf)};
        all.insert(all.end(), args.begin(), args.end());
        return harness::run_plugin(plugin, all);
    };
}

// The line a plugin ends with when a variable, status value or column is absent. The caller
// supplies the quotes itself, because a replica's column can go by two names: "Slave_IO_Running"
// or "Replica_IO_Running" is passed as one text, with the "or" outside the quotes.
std::string not_reported(std::string_view names) {
    return fmt::format("std::runtime_error: the server did not report {}\n", names);
}

// A replica's status row with both threads running and no lag, less `drop`.
json replica(std::initializer_list<const char*> drop) {
    // A list of pairs that each start with a string becomes a JSON object, so this is one row with
    // column names as keys.
    json row = {{"Master_Host", "db1.example"},
                {"Slave_IO_Running", "Yes"},
                {"Slave_SQL_Running", "Yes"},
                {"Seconds_Behind_Master", 0}};
    // Erasing a key that the row does not have does nothing. A misspelt column would thus leave
    // the row complete, and the plugin would find nothing missing. An empty drop gives the full,
    // healthy row, which the read_only case relies on.
    for (const char* column : drop) row.erase(column);
    return row;
}

// A server that answers as a replica with the given status row. Everything else is filled in, so
// that the one column dropped from status, or read_only, is the only gap the plugin can run into.
fx::Canned replica_server(json status, bool read_only = true) {
    fx::Canned c;
    c.variables = {{"binlog_format", "ROW"}};
    // Without the flag the variable is left out altogether rather than set to OFF. OFF would be a
    // value the plugin can judge, while the case is about a server that does not report it.
    if (read_only) c.variables.emplace_back("read_only", "ON");
    c.rows = {{"show replica status", std::move(status)}, {"show slave hosts", {{"Server_id", 3}}}};
    return c;
}

// A state sensor of printer1.example (which has no other sensor) whose
// current value its state index does not translate; removed again when the
// test ends.
class UntranslatedState {
public:
    // Adds the sensor and its link to a state index, then commits. The commit is needed because
    // the plugin reads through a connection of its own and would not see rows of an open
    // transaction.
    explicit UntranslatedState(fx::Admin& admin) : admin_(admin) {
        // The fixed id 90 ties this row to the link below and to the deletes in the destructor, so
        // all four statements must change together. The value 7 comes back in the expected table
        // as "7.0 (no state translation)", and 'Toner' as the sensor's name.
        admin_.exec(
            "insert into librenms.sensors (sensor_id, sensor_alert, device_id, sensor_class, sensor_descr, "
            "sensor_current) values (90, 1, 5, 'state', 'Toner', 7)");
        admin_.exec("insert into librenms.sensors_to_state_indexes (sensor_id, state_index_id) values (90, 1)");
        admin_.commit();
    }
    // Undoes the constructor in reverse, link first and sensor second, so that no link ever points
    // at a sensor that is gone. Exceptions are caught because one that left a destructor would end
    // the whole test program; if a delete fails, the rows stay in the database.
    ~UntranslatedState() {
        try {
            admin_.exec("delete from librenms.sensors_to_state_indexes where sensor_id = 90");
            admin_.exec("delete from librenms.sensors where sensor_id = 90");
            admin_.commit();
        } catch (const std::exception&) {
        }
    }
    // A copy would delete the same rows when it goes out of scope, possibly while the original is
    // still needed. Declaring these also keeps the compiler from providing moves.
    UntranslatedState(const UntranslatedState&) = delete;
    UntranslatedState& operator=(const UntranslatedState&) = delete;

private:
    // Not owned: the connection must outlive this object, since the destructor still uses it. The
    // test declares its Admin first, so it is destroyed last.
    fx::Admin& admin_;
};

TEST(AnswersWithoutData, DatabaseAndNetworkMonitoringPluginsNameWhatIsMissing) {
    fx::Admin admin;
    // Has to be a named variable: a temporary would remove the sensor again at the end of this
    // statement, long before the nms-sensors row runs.
    const UntranslatedState toner(admin);
    // Answers the LibreNMS system request with a status and a count of 0 but no "system" list, so
    // the plugin fails on "system.0", the list's first entry. The row passes the address with
    // /no-list as its base, and the rest of the path is the API's own.
    harness::HttpServer api{{.extra = {{{"request", {{"path", "/no-list/api/v0/system"}}},
                                        {"answer", {{"json", {{"status", "ok"}, {"count", 0}}}}}}}}};
    // sqldb-errorlog finds no log of the host's: an empty working directory
    // and /var/log.
    const harness::TempDir empty;
    harness::RunOptions no_host_logs;
    // Both places are covered, the working directory for relative names and /var/log for absolute
    // ones, so a log on the machine running the tests cannot change the result.
    no_host_logs.cwd = empty.path();
    no_host_logs.binds.push_back({empty.path(), "/var/log"});

    // Most canned rows report the other values their plugin needs and omit the one named after the
    // colon. The sqldb-handles row, for example, gives open_files_limit as 1024 but no Open_files,
    // so the message must name Open_files. If a plugin starts to need a further value, add it to
    // its row, or the message may name that one instead.
    const Missing cases[] = {
        {"sqldb-handles: Open_files",
         canned("sqldb-handles", {.variables = {{"open_files_limit", "1024"}}}), not_reported("\"Open_files\""), 3},
        {"sqldb-open-relations: Opened_tables",
         canned("sqldb-open-relations",
                {.variables = {{"open_files_limit", "1024"}, {"table_open_cache", "2000"}},
                 .status = {{"Open_tables", "100"}, {"Table_open_cache_hits", "5"}, {"Table_open_cache_misses", "1"}}}),
         not_reported("\"Opened_tables\""), 3},
        {"sqldb-schema-reuse: the count of tables",
         canned("sqldb-schema-reuse", {.variables = {{"table_definition_cache", "400"}},
                                       .rows = {{"information_schema.tables", {{"tables", 12}}}}}),
         not_reported("\"cnt\""), 3},
        {"sqldb-worker-reuse: Threads_created",
         canned("sqldb-worker-reuse",
                {.variables = {{"thread_cache_size", "8"}}, .status = {{"Connections", "100"}}}),
         not_reported("\"Threads_created\""), 3},
        {"sqldb-txlog-spill: log_bin",
         canned("sqldb-txlog-spill", {.variables = {{"binlog_cache_size", "32768"}},
                                      .status = {{"Binlog_cache_disk_use", "0"}, {"Binlog_cache_use", "10"}}}),
         not_reported("\"log_bin\""), 3},
        {"sqldb-crashsafe-cache: aria_pagecache_buffer_size",
         canned("sqldb-crashsafe-cache",
                {.status = {{"Aria_pagecache_reads", "1"}, {"Aria_pagecache_read_requests", "100"}},
                 .engines = {{"Aria", "YES"}},
                 .rows = {{"total_aria_indexes", {{"total_aria_indexes", 1024}}}}}),
         not_reported("\"aria_pagecache_buffer_size\""), 3},
        {"sqldb-pagecache-partitions: innodb_buffer_pool_size",
         canned("sqldb-pagecache-partitions", {.variables = {{"innodb_buffer_pool_instances", "1"}}}),
         not_reported("\"innodb_buffer_pool_size\""), 3},
        {"sqldb-pagecache-capacity: innodb_buffer_pool_size",
         canned("sqldb-pagecache-capacity",
                {.variables = {{"innodb_log_file_size", "50331648"}, {"innodb_log_files_in_group", "2"}},
                 .rows = {{"as InnoDB", {{"InnoDB", 1000}}}}}),
         not_reported("\"innodb_buffer_pool_size\""), 3},
        {"sqldb-redo-stalls: Innodb_log_waits",
         canned("sqldb-redo-stalls",
                {.variables = {{"innodb_log_buffer_size", "16777216"}}, .status = {{"Innodb_log_writes", "10"}}}),
         not_reported("\"Innodb_log_waits\""), 3},
        {"sqldb-sessions: max_connections",
         canned("sqldb-sessions",
                {.variables = {{"interactive_timeout", "28800"}, {"skip_name_resolve", "OFF"}, {"wait_timeout", "28800"}},
                 .status = {{"Aborted_connects", "1"},
                            {"Connections", "100"},
                            {"Max_used_connections", "5"},
                            {"Threads_connected", "2"},
                            {"Threads_running", "1"}}}),
         not_reported("\"max_connections\""), 3},
        {"sqldb-throughput: Uptime",
         canned("sqldb-throughput", {.status = {{"Bytes_received", "1000"},
                                                {"Bytes_sent", "2000"},
                                                {"Com_delete", "1"},
                                                {"Com_insert", "2"},
                                                {"Com_replace", "0"},
                                                {"Com_select", "30"},
                                                {"Com_update", "4"},
                                                {"Connections", "10"},
                                                {"Questions", "100"}}}),
         not_reported("\"Uptime\""), 3},
        {"sqldb-laggard-statements: Slow_queries",
         canned("sqldb-laggard-statements",
                {.variables = {{"long_query_time", "10.000000"}, {"slow_query_log", "OFF"}},
                 .status = {{"Questions", "1000"}}}),
         not_reported("\"Slow_queries\""), 3},
        {"sqldb-noindex-merges: Select_full_join",
         canned("sqldb-noindex-merges", {.variables = {{"join_buffer_size", "262144"}},
                                         .status = {{"Select_range_check", "0"}, {"Uptime", "86400"}}}),
         not_reported("\"Select_full_join\""), 3},
        {"sqldb-ordering: Sort_scan",
         canned("sqldb-ordering",
                {.variables = {{"read_rnd_buffer_size", "262144"}, {"sort_buffer_size", "2097152"}},
                 .status = {{"Sort_merge_passes", "0"}, {"Sort_range", "10"}}}),
         not_reported("\"Sort_scan\""), 3},
        {"sqldb-scratch-relations: Created_tmp_tables",
         canned("sqldb-scratch-relations",
                {.variables = {{"max_heap_table_size", "16777216"}, {"tmp_table_size", "16777216"}},
                 .status = {{"Created_tmp_disk_tables", "1"}}}),
         not_reported("\"Created_tmp_tables\""), 3},
        {"sqldb-lock-contention: Table_locks_waited",
         canned("sqldb-lock-contention", {.status = {{"Table_locks_immediate", "100"}}}),
         not_reported("\"Table_locks_waited\""), 3},
        {"sqldb-tuning-advice: concurrent_insert",
         canned("sqldb-tuning-advice",
                {.variables = {{"innodb_file_per_table", "ON"}, {"innodb_stats_on_metadata", "OFF"}}}),
         not_reported("\"concurrent_insert\""), 3},
        {"sqldb-ram-footprint: key_buffer_size",
         canned("sqldb-ram-footprint", {.variables = {{"innodb_buffer_pool_size", "134217728"},
                                                      {"innodb_log_buffer_size", "16777216"},
                                                      {"join_buffer_size", "262144"},
                                                      {"max_allowed_packet", "16777216"},
                                                      {"max_connections", "151"},
                                                      {"max_heap_table_size", "16777216"},
                                                      {"performance_schema", "OFF"},
                                                      {"read_buffer_size", "131072"},
                                                      {"read_rnd_buffer_size", "262144"},
                                                      {"sort_buffer_size", "2097152"},
                                                      {"thread_stack", "299008"},
                                                      {"tmp_table_size", "16777216"}},
                                        .status = {{"Max_used_connections", "5"}}}),
         not_reported("\"key_buffer_size\""), 3},
        // Servers name the replica's columns by release; a row with neither
        // name tells nothing about the thread or the lag.
        {"sqldb-replication: the replica's lag",
         canned("sqldb-replication", replica_server(replica({"Seconds_Behind_Master"}))),
         not_reported("\"Seconds_Behind_Master\" or \"Seconds_Behind_Source\""), 3},
        {"sqldb-replication: the replica's I/O thread",
         canned("sqldb-replication", replica_server(replica({"Slave_IO_Running"}))),
         not_reported("\"Slave_IO_Running\" or \"Replica_IO_Running\""), 3},
        {"sqldb-replication: read_only of a running replica",
         canned("sqldb-replication", replica_server(replica({}), false)), not_reported("\"read_only\""), 3},
        {"sqldb-account-audit: the accounts, to an account that may not read them",
         real("sqldb-account-audit", "no-select.cnf"),
         "Query failed: select concat(quote(user), \"@\", quote(host)) as user from mysql.user where trim(user) = "
         "\"\" or user is null;, Error: SELECT command denied to user 'qmp_noselect'@'localhost' for table "
         "`mysql`.`user`, Data: []\n",
         3},
        {"sqldb-custom-statement: a single value that is NULL",
         real("sqldb-custom-statement", "client.cnf", {"--warning-query", "select null as v"}),
         "std::runtime_error: the warning query returned a single value that is not a number: NULL\n", 3},
        {"sqldb-errorlog: log_error, datadir and hostname",
         canned("sqldb-errorlog", {}, no_host_logs),
         "No log file set (set `log_error` in MySQL/MariaDB config or use the check's `--server-log` parameter).\n",
         3},
        {"certdb-expiry: a certificate and a CRL without their text",
         canned("certdb-expiry", {.rows = {{"view_certs", {{"name", "web"}, {"cert", nullptr}, {"ca", 0}, {"serial", "01"}}},
                                           {"view_crls", {{"name", "root"}, {"crl", nullptr}}}}}),
         "1 Certificate and 1 CRL checked. \n\nCertificates:\n"
         "commonName ! CA ! Serial ! Expiry date ! State     \n"
         "-----------+----+--------+-------------+-----------\n"
         "web        ! n  ! 01     !             ! [UNKNOWN] \n"
         "\nCRLs:\n"
         "commonName ! Expiry date ! State     \n"
         "-----------+-------------+-----------\n"
         "root       !             ! [UNKNOWN]\n",
         3},
        {"nms-sensors: a state LibreNMS has no translation for",
         real("nms-sensors", "librenms.cnf", {"--device-hostname", "printer1.example"}),
         "Checked 1 sensor. There is 1 alert.\n\n"
         "Hostname         ! SysName  ! Type    ! Location      ! Sensor ! Class ! Changed ! Val (Range)                ! State     \n"
         "-----------------+----------+---------+---------------+--------+-------+---------+----------------------------+-----------\n"
         "printer1.example ! printer1 ! printer ! Branch Office ! Toner  ! state ! None    ! 7.0 (no state translation) ! [UNKNOWN]|"
         "'sensor_count'=1;;;0; 'alert_count'=1;;;0;\n",
         3},
        {"nms-release: an answer without its list",
         [&api] { return harness::run_plugin("nms-release", {"--url", api.url("/no-list"), "--token", "t"}); },
         "lib::jsonpath::Missing: missing \"system.0\" in the answer\n", 3},
    };
    // The plugins run here, in table order, while the sensor, the HTTP server and the empty
    // directory declared above still exist. The nms-release closure holds the HTTP server by
    // reference, so the loop cannot move out of this scope.
    for (const auto& c : cases) harness::check_case(c.run(), harness::Case{c.name, {}, c.out, c.code});
}

}  // namespace
