// sqldb-replication: the replication role of a MySQL/MariaDB server (Galera,
// primary with registered replicas, semi-synchronous settings, binary log
// format) and, on a replica, whether both threads run, whether read_only is
// on and whether it lags behind its primary.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Describes the replication role of a MySQL/MariaDB server and checks a replica's threads, read_only "
    "setting and lag.";

constexpr std::string_view VARIABLES[] = {
    "binlog_format",  "innodb_support_xa", "read_only", "rpl_semi_sync_master_enabled",
    "rpl_semi_sync_replica_enabled", "rpl_semi_sync_slave_enabled", "rpl_semi_sync_source_enabled",
    "wsrep_on", "wsrep_provider_options",
};

struct Options : db::Options {
    std::string SEVERITY = "warn";
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    lib::severity::add_option(parser, o.SEVERITY, "Severity of every finding. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

// "Semi synchronous ...: " with the two values of a pair, or "Not Activated. ".
std::string semi_sync(const db::VarMap& vars, std::string_view first, std::string_view second) {
    if (!db::find_nonempty(vars, first) && !db::find_nonempty(vars, second)) return "Not Activated. ";
    return db::find(vars, first).value_or("") + db::find(vars, second).value_or("") + ". ";
}

// Whether a replication thread runs; a row without either name of its
// column tells nothing about it and ends the run UNKNOWN naming them.
bool running(const nlohmann::ordered_json& row, const char* older, const char* newer) {
    (void)db::need_cell(row, {older, newer});
    for (const char* key : {older, newer}) {
        if (lib::txt::lower(db::cell_text(row, key)) == "yes") return true;
    }
    return false;
}

// Whether the lag is unknown (NULL) or above zero; a row without the lag
// column ends the run UNKNOWN naming it.
bool lagging(const nlohmann::ordered_json& row) {
    (void)db::need_cell(row, {"Seconds_Behind_Master", "Seconds_Behind_Source"});
    for (const char* key : {"Seconds_Behind_Master", "Seconds_Behind_Source"}) {
        const auto it = row.find(key);
        if (it == row.end()) continue;
        if (it->is_null()) return true;
        if (db::cell_number(row, key) > 0) return true;
    }
    return false;
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    const int severity = lib::severity::state(o.SEVERITY);
    db::Connection conn = db::open(o);
    const db::VarMap vars = coe(db::get_vars(conn, VARIABLES));
    const bool galera = db::find_nonempty(vars, "wsrep_provider_options") && db::find(vars, "wsrep_on") != "OFF";
    // Only the first row of the replica status is judged; of the replicas
    // only their number counts.
    constexpr const char* REPLICA = "the replica status";
    auto status = db::select(conn, "show replica status;", {}, db::FETCHONE, REPLICA);
    if (!status.ok && db::refused(status.error))
        status = db::select(conn, "show slave status;", {}, db::FETCHONE, REPLICA);
    const nlohmann::ordered_json replica = coe(std::move(status));
    const std::size_t hosts =
        coe(db::each_row(conn, "show slave hosts;", {}, "the list of replicas", [](nlohmann::ordered_json&&) {}));
    db::close(conn);

    std::string msg = fmt::format("Galera Synchronous replication: {}. ", galera ? "YES" : "NO");
    if (hosts > 0)
        msg += fmt::format("This server is acting as primary for {} {}. ", hosts,
                           lib::txt::pluralize("server", static_cast<long long>(hosts)));
    msg += fmt::format("Binlog format: {}, XA support enabled: {}. ", db::find(vars, "binlog_format").value_or(""),
                       db::find(vars, "innodb_support_xa").value_or("ON"));
    msg += "Semi synchronous Primary: " +
           semi_sync(vars, "rpl_semi_sync_master_enabled", "rpl_semi_sync_source_enabled");
    msg += "Semi synchronous Replica: " +
           semi_sync(vars, "rpl_semi_sync_slave_enabled", "rpl_semi_sync_replica_enabled");

    if (replica.is_null() && hosts == 0)
        lib::base::oao(msg + "This is a standalone server.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    if (replica.is_null())
        lib::base::oao(msg + "No replication setup for this server, or replication not started.",
                       lib::base::STATE_OK, {}, o.ALWAYS_OK);

    const auto& row = replica;
    const std::string marker = lib::base::state2str(severity, true, " ");
    int state = lib::base::STATE_OK;
    const bool io = running(row, "Slave_IO_Running", "Replica_IO_Running");
    const bool sql = running(row, "Slave_SQL_Running", "Replica_SQL_Running");
    if (!io || !sql) {
        state = severity;
        msg += fmt::format("This Replica is not running but seems to be configured{}. ", marker);
    } else {
        if (db::need(vars, "read_only") == "OFF") {
            state = severity;
            msg += fmt::format("This Replica is running with the read_only option disabled{}. ", marker);
        }
        if (lagging(row)) {
            state = severity;
            msg += fmt::format("This Replica is lagging behind Primary{}. ", marker);
        } else {
            msg += "This Replica is up to date with Primary. ";
        }
    }
    lib::base::oao(msg, state, {}, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
