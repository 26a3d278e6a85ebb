// sqldb-noindex-merges: joins without indexes per day of a MySQL/MariaDB
// server.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

// Scales the joins made without an index to a daily rate and warns above 250. The runner reads the
// listed variables and counters, and judge adds two counters, divides by the uptime in days and
// builds the result. The rate is extrapolated, so a few joins shortly after a server start can
// already warn.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB joins without indexes per day.";

constexpr std::string_view VARIABLES[] = {"join_buffer_size"};
constexpr std::string_view STATUS[] = {"Select_full_join", "Select_range_check", "Uptime"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    // Both counters stand for joins without a usable index, so their sum is what gets rated.
    const long long joins = db::need_int(r.status, "Select_range_check") + db::need_int(r.status, "Select_full_join");
    const long long uptime = db::need_int(r.status, "Uptime");
    // A server up for less than a second has no rate yet.
    const double per_day =
        uptime > 0 ? lib::base::round1(static_cast<double>(joins) / (static_cast<double>(uptime) / 86400)) : 0.0;

    db::Verdict v;
    // The limit itself passes: 500 joins in 172800 seconds, which is two days, give 250.0. One
    // join in 60 seconds gives 1440.0 and warns.
    if (per_day > 250) {
        // Sets the state as well as returning the marker that closes the first line of the
        // message.
        const std::string marker = v.warn();
        v.message = fmt::format(
            "{} {} without indexes while MySQL/MariaDB is {} up (approx. {} joins without indexes per day){}",
            number2human(joins), lib::txt::pluralize("JOIN", joins), lib::human::seconds2human(uptime),
            number2human(per_day), marker);
        v.message += "\n\nRecommendations:\n* Use JOIN with indexes\n";
        // Read as a number for a readable size, so 262144 shows as 256.0KiB; the perfdata below
        // keeps the server's own text.
        v.message += fmt::format("* Otherwise set join_buffer_size > {}\n",
                                 lib::human::bytes2human(db::need_float(r.vars, "join_buffer_size")));
    } else {
        v.message = "Everything is ok.";
    }
    // Filled in for both outcomes, so the rate can be followed while it is still below the limit.
    v.perfdata = db::perfdata({
        {"mysql_join_buffer_size", db::need(r.vars, "join_buffer_size"), "B"},
        {"mysql_select_full_join", db::need(r.status, "Select_full_join"), "c"},
        {"mysql_select_range_check", db::need(r.status, "Select_range_check"), "c"},
        {"mysql_uptime", db::need(r.status, "Uptime"), "s"},
        {"sqldb_noindex_merges_without_indexes", joins, "c"},
        {"sqldb_noindex_merges_without_indexes_per_day", per_day},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
