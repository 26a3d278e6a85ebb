// sqldb-redo-stalls: waits of a MySQL/MariaDB server for the InnoDB log buffer.
#include <fmt/format.h>

#include "lib/db_mysql.hpp"
#include "lib/human.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks whether InnoDB had to wait for the log buffer on MySQL/MariaDB.";

const db::Reads READS = {
    .engine_key = "have_innodb",
    .engine_name = "InnoDB",
    .variables = {"innodb_log_buffer_size"},
    .status = {"Innodb_log_waits", "Innodb_log_writes"},
};

db::Verdict judge(const db::Reading& r) {
    const long long waits = db::need_int(r.status, "Innodb_log_waits");
    const long long writes = db::need_int(r.status, "Innodb_log_writes");
    db::Verdict v;
    v.message = fmt::format("{} InnoDB log buffer waits / {} writes", number2human(waits), number2human(writes));
    if (waits > 0)
        v.message += fmt::format(
            "{}. Set innodb_log_buffer_size > {}.", v.warn(),
            lib::human::bytes2human(static_cast<double>(db::need_int(r.vars, "innodb_log_buffer_size"))));
    else
        v.message += ".";
    v.perfdata = db::perfdata({
        {"mysql_innodb_log_buffer_size", db::need(r.vars, "innodb_log_buffer_size"), "B"},
        {"sqldb_redo_stalls", db::need(r.status, "Innodb_log_waits"), "c"},
        {"mysql_innodb_log_writes", db::need(r.status, "Innodb_log_writes"), "c"},
    });
    return v;
}

void main_(int argc, char** argv) {
    const auto args = db::parse_args(argc, argv, DESCRIPTION, VERSION);
    db::conclude(judge(db::read(args, READS)), args);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
