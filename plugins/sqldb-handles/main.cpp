// sqldb-handles: open files of a MySQL/MariaDB server against open_files_limit.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks MySQL/MariaDB open files against open_files_limit.";

constexpr std::string_view VARIABLES[] = {"open_files_limit"};
constexpr std::string_view STATUS[] = {"Open_files"};
// Passed on through RULE with judge; a name that judge looks up belongs in these lists too.
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    const long long limit = db::need_int(r.vars, "open_files_limit");
    const long long open = db::need_int(r.status, "Open_files");
    // A limit of 0 would divide by zero, so the ratio becomes a plain 0, printed as "0%".
    // Otherwise it is rounded to one decimal: 945 of 1024 gives 92.3.
    const Value ratio =
        limit > 0 ? Value(lib::base::round1(lib::base::percent(static_cast<double>(open), static_cast<double>(limit))))
                  : Value(0);

    db::Verdict v;
    v.message = fmt::format("{}% of open_files_limit used ({}/{})", ratio.text(), number2human(open),
                            number2human(limit));
    // Strict, and applied to the rounded ratio: 850 of 1000 is 85.0 and stays OK, as does 85.04.
    // The advice brings its own closing period, so just the other branch adds one. It takes the
    // server's own text for the limit, giving 1024 and not 1.0K.
    if (ratio.to_double() > 85)
        v.message += v.advise("open_files_limit", ">", db::need(r.vars, "open_files_limit"));
    else
        v.message += ".";
    v.perfdata = db::perfdata({
        {"sqldb_handles_limit", db::need(r.vars, "open_files_limit")},
        {"sqldb_handles", db::need(r.status, "Open_files")},
        {"mysql_pct_files_open", ratio, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
