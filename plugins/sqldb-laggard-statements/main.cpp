// sqldb-laggard-statements: share of slow queries of a MySQL/MariaDB server
// and its slow-query settings.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

// Computes slow statements as a percentage of all questions and warns from 6.0 % on. RULE hands
// the names to read and the judge function to the shared runner, and judge turns one reading into
// message, state and perfdata. The state has to be settled before the advice is added, because one
// of the hints depends on it.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the share of slow queries of a MySQL/MariaDB server.";

constexpr std::string_view VARIABLES[] = {"long_query_time", "slow_query_log"};
constexpr std::string_view STATUS[] = {"Questions", "Slow_queries"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    // A server that answered nothing yet still answered this run's probe.
    long long questions = db::need_int(r.status, "Questions");
    // Avoids a division by zero. The replaced value is also what the message and the perfdata
    // show, so 0 questions are reported as 1.
    if (questions == 0) questions = 1;
    const long long slow = db::need_int(r.status, "Slow_queries");
    const double share =
        lib::base::round1(static_cast<double>(slow) / static_cast<double>(questions) * 100);

    db::Verdict v;
    // The cast cuts off the decimals: 5.9 becomes 5 and passes, 6.0 warns. The share is rounded
    // before that, so 5.96 counts as 6.0.
    const std::string marker = static_cast<long long>(share) > 5 ? v.warn() : "";
    v.message = fmt::format("Slow queries: {}% ({} slow queries/{} questions){}. ", lib::base::num2str(share),
                            number2human(slow), number2human(questions), marker);
    const std::string long_query_time = db::need(r.vars, "long_query_time");
    // This hint does not depend on the share and leaves the state alone, so it can follow an OK
    // result.
    if (db::need_float(r.vars, "long_query_time") > 10) v.message += "Set long_query_time <= 10. ";
    // Relies on the warn() call above having set the state.
    if (v.state == lib::base::STATE_WARN && db::find_nonempty(r.vars, "slow_query_log") == "OFF")
        v.message += "Enable the slow_query_log to troubleshoot bad queries. ";
    v.perfdata = db::perfdata({
        {"mysql_long_query_time", long_query_time, "s"},
        {"mysql_questions", questions, "c"},
        {"sqldb_laggard_statements", db::need(r.status, "Slow_queries"), "c"},
        {"mysql_pct_slow_queries", share, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
