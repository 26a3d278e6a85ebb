// sqldb-redo-stalls: waits of a MySQL/MariaDB server for the InnoDB log buffer.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks whether InnoDB had to wait for the log buffer on MySQL/MariaDB.";

constexpr std::string_view VARIABLES[] = {"innodb_log_buffer_size"};
constexpr std::string_view STATUS[] = {"Innodb_log_waits", "Innodb_log_writes"};
// The engine is a precondition: a server without InnoDB ends as "InnoDB Storage Engine not
// available." with exit code 3, even if it reports these counters. Names that judge() looks up
// belong in the two lists above.
constexpr db::Reads READS = {
    .engine_key = "have_innodb",
    .engine_name = "InnoDB",
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    const long long waits = db::need_int(r.status, "Innodb_log_waits");
    const long long writes = db::need_int(r.status, "Innodb_log_writes");
    db::Verdict v;
    v.message =
        fmt::format("{} InnoDB log buffer waits / {} writes", number2human(waits), number2human(writes));
    // A single wait is enough for the warning, however many writes there were. The advice names
    // the current size as the value to exceed, such as "Set innodb_log_buffer_size > 2.0MiB" for
    // 2097152 bytes.
    if (waits > 0)
        v.message += v.advise(
            "innodb_log_buffer_size", ">",
            lib::human::bytes2human(static_cast<double>(db::need_int(r.vars, "innodb_log_buffer_size"))));
    else
        v.message += ".";
    // Passes on the values as the server reported them, not the rounded ones of the message.
    v.perfdata = db::perfdata({
        {"mysql_innodb_log_buffer_size", db::need(r.vars, "innodb_log_buffer_size"), "B"},
        {"sqldb_redo_stalls", db::need(r.status, "Innodb_log_waits"), "c"},
        {"mysql_innodb_log_writes", db::need(r.status, "Innodb_log_writes"), "c"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
