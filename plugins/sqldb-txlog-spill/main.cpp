// sqldb-txlog-spill: share of the transactions of a MySQL/MariaDB server whose
// binary log cache stayed in memory.
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;

// Computes which share of the transactions that used the binary log cache never spilled to disk,
// and warns below 90 %. db::run_rule gets the texts, the names to read and judge bundled in RULE,
// so there is no main_ here. judge works on the finished reading alone.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the share of MySQL/MariaDB transactions whose binary log cache stayed in memory.";

constexpr std::string_view VARIABLES[] = {"binlog_cache_size", "log_bin"};
constexpr std::string_view STATUS[] = {"Binlog_cache_disk_use", "Binlog_cache_use"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    // Ends the run as UNKNOWN (3), even with --always-ok, since the counters mean nothing without
    // a binary log.
    if (db::need(r.vars, "log_bin") == "OFF") lib::base::cu("Binary logging is disabled.");
    const long long disk = db::need_int(r.status, "Binlog_cache_disk_use");
    const long long use = db::need_int(r.status, "Binlog_cache_use");
    // Binlog_cache_use counts the spilled transactions as well: 11 in use with 2 on disk leave 9
    // in memory.
    const long long memory = use - disk;
    // 9 of 11 give 81.8. With no transaction yet, an integer 0 avoids the division by zero.
    const Value share =
        use != 0 ? Value(lib::base::round1(lib::base::percent(static_cast<double>(memory), static_cast<double>(use))))
                 : Value(0);

    db::Verdict v;
    v.message = fmt::format("{}% binlog cache memory access ({} memory / {} total)", share.text(),
                            number2human(memory), number2human(use));
    // The rounded share is compared, so 90.0 is still ok. The test on use keeps an idle server,
    // whose share is 0, from warning. The advice is the current size plus 16 MiB.
    if (share.to_double() < 90 && use > 0)
        v.message += v.advise("binlog_cache_size", "to",
                              lib::human::bytes2human(
                                  static_cast<double>(db::need_int(r.vars, "binlog_cache_size") + 16777216)));
    else
        v.message += ".";
    v.perfdata = db::perfdata({
        {"sqldb_txlog_spill_size", db::need(r.vars, "binlog_cache_size"), "B"},
        {"sqldb_txlog_spill_disk_use", db::need(r.status, "Binlog_cache_disk_use"), "c"},
        {"sqldb_txlog_spill_use", db::need(r.status, "Binlog_cache_use"), "c"},
        {"mysql_pct_binlog_cache", share, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
