// sqldb-ordering: share of the sorts of a MySQL/MariaDB server that needed
// merge passes.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB sorts that needed temporary tables.";

// judge looks up its settings and counters by these names, so a name added there has to be added
// to one of these two lists as well.
constexpr std::string_view VARIABLES[] = {"read_rnd_buffer_size", "sort_buffer_size"};
constexpr std::string_view STATUS[] = {"Sort_merge_passes", "Sort_range", "Sort_scan"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

// Relates merge passes to sorts and warns above 10 %. The advice quotes the present buffer sizes,
// so the reader knows which values to exceed.
db::Verdict judge(const db::Reading& r) {
    const long long scan = db::need_int(r.status, "Sort_scan");
    const long long sorts = scan + db::need_int(r.status, "Sort_range");
    const long long merges = db::need_int(r.status, "Sort_merge_passes");
    // Rounded to a whole number before it is judged: 22 passes in 200 sorts give 11. The counter
    // holds passes, not sorts, and one large sort can take several, so the share can exceed 100.
    // Without sorts it is 0, which avoids the division.
    const long long share =
        sorts > 0 ? lib::base::round_int(static_cast<double>(merges) / static_cast<double>(sorts) * 100) : 0;

    db::Verdict v;
    v.message = fmt::format("{} sorts used a full table scan. ", number2human(scan));
    if (sorts == 0) {
        v.message += "No sort required temporary tables.";
    } else {
        v.message += fmt::format("Sorts requiring temporary tables: {}% ({} temp sorts / {} sorts)", share,
                                 number2human(merges), number2human(sorts));
        // Compares the rounded share, so the verdict agrees with the printed number: 10 passes and
        // 11 warns.
        if (share > 10) {
            // warn() puts the verdict into the warning state and also returns the marker text,
            // which brings its own leading blank; hence no blank before the placeholder below.
            const std::string marker = v.warn();
            v.message += fmt::format("{}. Set sort_buffer_size > {} and/or read_rnd_buffer_size > {}.", marker,
                                     db::need(r.vars, "sort_buffer_size"), db::need(r.vars, "read_rnd_buffer_size"));
        } else {
            v.message += ".";
        }
    }
    // The raw counters are passed on as the server gave them; only the share and the total of
    // sorts are computed here.
    v.perfdata = db::perfdata({
        {"mysql_read_rnd_buffer_size", db::need(r.vars, "read_rnd_buffer_size"), "B"},
        {"mysql_sort_buffer_size", db::need(r.vars, "sort_buffer_size"), "B"},
        {"mysql_sort_merge_passes", db::need(r.status, "Sort_merge_passes"), "c"},
        {"mysql_sort_range", db::need(r.status, "Sort_range"), "c"},
        {"mysql_sort_scan", db::need(r.status, "Sort_scan"), "c"},
        {"mysql_pct_temp_sort_table", share, "%"},
        {"mysql_total_sorts", sorts, "c"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
