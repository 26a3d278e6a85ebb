// sqldb-scratch-relations: share of the temporary tables of a MySQL/MariaDB
// server that were created on disk.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::bytes2human;
using lib::human::number2human;

// Judges two counters and two size limits of the server; no statement of its own is needed. The
// counters give the share of temporary tables that went to disk, and a share above 25 % is a
// warning. The larger of the two limits then decides which advice is given. The perfdata is the
// same set of values whatever the outcome.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB temporary tables created on disk.";

constexpr std::string_view VARIABLES[] = {"max_heap_table_size", "tmp_table_size"};
constexpr std::string_view STATUS[] = {"Created_tmp_disk_tables", "Created_tmp_tables"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

// The limit itself already counts as large: at exactly this size the advice turns from raising the
// settings to shrinking the result sets.
constexpr long long LARGE_TMP_TABLE = 268435456;  // 256 MiB

db::Verdict judge(const db::Reading& r) {
    const long long disk = db::need_int(r.status, "Created_tmp_disk_tables");
    const long long total = db::need_int(r.status, "Created_tmp_tables");
    const long long heap = db::need_int(r.vars, "max_heap_table_size");
    const long long tmp = db::need_int(r.vars, "tmp_table_size");
    // One large setting is enough to count as large: 16 MiB for max_heap_table_size with 256 MiB
    // for tmp_table_size gives 256 MiB.
    const long long largest = std::max(heap, tmp);
    // The check on total prevents a division by zero. With nothing on disk the value is the
    // integer 0, shown as "0", while a computed share keeps its decimal: 25 of 100 is shown as
    // "25.0".
    const Value share = total > 0 && disk > 0
                            ? Value(lib::base::round1(static_cast<double>(disk) / static_cast<double>(total) * 100))
                            : Value(0);

    db::Verdict v;
    if (total == 0 && disk == 0) {
        v.message = "Everything is ok.";
    } else {
        v.message = fmt::format("{}% temporary tables created on disk ({} on disk / {} total)", share.text(),
                                number2human(disk), number2human(total));
        // The rounded share is compared, and strictly: 25.04 % becomes 25.0 and passes, 25.06 %
        // becomes 25.1 and warns.
        if (share.to_double() > 25) {
            v.message += v.warn() + "\n\nRecommendations:\n";
            // The advice quotes the current settings as lower bounds, each next to its own name.
            if (largest < LARGE_TMP_TABLE)
                v.message += fmt::format(
                    "* Set tmp_table_size > {} and max_heap_table_size > {}\n"
                    "* When making adjustments, make tmp_table_size/max_heap_table_size equal\n",
                    bytes2human(static_cast<double>(tmp)), bytes2human(static_cast<double>(heap)));
            else
                v.message += "* Temporary table size is already large - reduce result set size\n";
            v.message += "* Reduce your SELECT DISTINCT queries which have no LIMIT clause\n";
        } else {
            v.message += ".";
        }
    }
    v.perfdata = db::perfdata({
        {"mysql_max_heap_table_size", db::need(r.vars, "max_heap_table_size"), "B"},
        {"mysql_tmp_table_size", db::need(r.vars, "tmp_table_size"), "B"},
        {"mysql_created_tmp_disk_tables", db::need(r.status, "Created_tmp_disk_tables"), "c"},
        {"mysql_created_tmp_tables", db::need(r.status, "Created_tmp_tables"), "c"},
        {"mysql_max_tmp_table_size", largest, "B"},
        {"mysql_pct_temp_disk", share, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
