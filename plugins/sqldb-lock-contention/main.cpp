// sqldb-lock-contention: share of the table locks of a MySQL/MariaDB server
// acquired without waiting.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;

// Works out which percentage of table lock requests was granted at once and warns below 95. The
// runner reads the two counters named in STATUS and passes them to judge, which returns the
// message, the state and the perfdata. A server that has granted no lock at once is rated 0 % and
// therefore warns, even when nobody had to wait.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB table locks acquired immediately.";

constexpr std::string_view STATUS[] = {"Table_locks_immediate", "Table_locks_waited"};
constexpr db::Reads READS = {
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    const long long immediate = db::need_int(r.status, "Table_locks_immediate");
    const long long waited = db::need_int(r.status, "Table_locks_waited");
    // The kind of number decides the text: the whole numbers 0 and 100 print as "0%" and "100%", a
    // computed share with one decimal, as in "95.0%". The test on immediate also keeps 0 / 0 out
    // of the division.
    Value share(0);
    if (immediate > 0)
        share = waited == 0 ? Value(100)
                            : Value(lib::base::round1(static_cast<double>(immediate) /
                                                      static_cast<double>(waited + immediate) * 100));

    db::Verdict v;
    v.message = fmt::format("{}% table locks acquired immediately ({} immediate / {} locks)", share.text(),
                            number2human(immediate), number2human(immediate + waited));
    // Compares the rounded share: 949 of 1000 gives 94.9 and warns, 950 gives 95.0 and passes.
    if (share.to_double() < 95)
        v.message += v.warn() + ". Optimize queries and/or use InnoDB to reduce lock wait.";
    else
        v.message += ".";
    v.perfdata = db::perfdata({
        {"sqldb_lock_contention_immediate", db::need(r.status, "Table_locks_immediate"), "c"},
        {"sqldb_lock_contention_waited", db::need(r.status, "Table_locks_waited"), "c"},
        {"mysql_pct_table_locks_immediate", share, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
