// sqldb-open-relations: hit rate of the table open cache of a MySQL/MariaDB server.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;
using lib::human::number2human;

// Rates how often a table was found in the open cache and gives advice below 20 %. The judge
// function prefers the server's hit and miss counters; where the server does not report them, it
// compares the tables open now with those opened so far. Message and rate are decided separately:
// without an open table the message is a plain OK, but the perfdata still carries the rate.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB table open cache hit rate.";

constexpr std::string_view VARIABLES[] = {"open_files_limit", "table_open_cache"};
// The two cache counters may be missing from the server's answer, so judge looks for the hits
// before it requires either.
constexpr std::string_view STATUS[] = {"Open_tables", "Opened_tables", "Table_open_cache_hits",
                                       "Table_open_cache_misses"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

constexpr const char* ADVICE =
    "Increase table_open_cache gradually to avoid file descriptor limits. "
    "Make sure that your operating system can cope with the number of open file "
    "descriptors required by the table_open_cache setting. If table_open_cache is "
    "set too high, the DB may start to refuse connections as the operating system "
    "runs out of file descriptors. Also note that the MyISAM (and Aria?) storage "
    "engines need two file descriptors per open table.";

// Callers make sure that whole is above 0.
double percent(long long part, long long whole) {
    return lib::base::round1(lib::base::percent(static_cast<double>(part), static_cast<double>(whole)));
}

db::Verdict judge(const db::Reading& r) {
    const long long open = db::need_int(r.status, "Open_tables");
    const long long opened = db::need_int(r.status, "Opened_tables");
    // Decides which formula and which message apply. Once the hits are there, the misses are
    // required too.
    const bool counted = db::find(r.status, "Table_open_cache_hits").has_value();
    long long hits = 0, requests = 0;
    if (counted) {
        hits = db::need_int(r.status, "Table_open_cache_hits");
        requests = hits + db::need_int(r.status, "Table_open_cache_misses");
    }
    // Without any request nothing was missed: counted as all hits.
    Value rate = 100;
    // Fallback without the counters: 100 tables open now and 400 opened so far give 25.0. A low
    // value means that tables had to be opened again and again.
    if (opened > 0 && !counted) rate = percent(open, opened);
    // With the counters, 300 hits and 1700 misses make 2000 requests and give 15.0, which is low
    // enough for the advice. Without a request the rate stays at 100.
    if (opened > 0 && counted && requests > 0) rate = percent(hits, requests);

    db::Verdict v;
    // Collected step by step because the hit and miss items come first and are added just when the
    // server counts them and a table is open.
    std::vector<db::Perf> perf;
    if (open > 0) {
        if (counted) {
            v.message = fmt::format("{}% table cache hit rate ({} hits / {} requests)", rate.text(),
                                    number2human(hits), number2human(requests));
            perf.push_back({"mysql_table_open_cache_hits", db::need(r.status, "Table_open_cache_hits"), "c"});
            perf.push_back(
                {"mysql_table_open_cache_misses", db::need(r.status, "Table_open_cache_misses"), "c"});
        } else {
            v.message = fmt::format("{}% table cache hit rate ({} hits / {} requests)", rate.text(),
                                    number2human(open), number2human(opened));
        }
        // Works on the rounded rate, so 19.96 counts as 20.0 and gets no advice.
        if (rate.to_double() < 20) {
            const std::string cache = db::need(r.vars, "table_open_cache");
            v.message += v.advise("table_open_cache", ">", cache);
            v.message += fmt::format(
                " Beware that open_files_limit ({}) should be greater than table_open_cache ({}). {}",
                db::need(r.vars, "open_files_limit"), cache, ADVICE);
        }
    } else {
        v.message = "Everything is ok.";
    }
    // Added in each case, after the optional items, so these five values are reported whatever the
    // message says.
    perf.insert(perf.end(), {
                                {"sqldb_handles_limit", db::need(r.vars, "open_files_limit")},
                                {"mysql_table_open_cache", db::need(r.vars, "table_open_cache")},
                                {"mysql_open_tables", db::need(r.status, "Open_tables")},
                                {"mysql_opened_tables", db::need(r.status, "Opened_tables")},
                                {"sqldb_open_relations_hit_rate", rate, "%"},
                            });
    v.perfdata = db::perfdata(perf);
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
