// sqldb-crashsafe-cache: the Aria page cache of a MariaDB server against the
// size of the Aria indexes, and its hit rate.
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

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the MariaDB Aria page cache size against Aria index size and its hit rate.";

constexpr std::string_view VARIABLES[] = {"aria_pagecache_buffer_size"};
constexpr std::string_view STATUS[] = {"Aria_pagecache_reads", "Aria_pagecache_read_requests"};
// Tells the shared frame what to fetch before judge is called: the engine that must be present,
// the variables, the counters and one query. A name that judge looks up has to be listed here. The
// ifnull turns the NULL that sum gives without any Aria table into 0.
constexpr db::Reads READS = {
    .engine_key = "have_aria",
    .engine_name = "Aria",
    .variables = VARIABLES,
    .status = STATUS,
    .query =
        "select ifnull(sum(index_length), 0) as total_aria_indexes\n"
        "from information_schema.tables\n"
        "where table_schema not in ('information_schema')\n"
        "and engine = 'aria';",
};

db::Verdict judge(const db::Reading& r) {
    const long long indexes = db::need_int(r.row, "total_aria_indexes");
    const long long cache = db::need_int(r.vars, "aria_pagecache_buffer_size");
    // A missing request counter is treated like no requests at all. The read counter is needed
    // only when there were requests, because it is then part of the rate.
    const long long requests = db::find(r.status, "Aria_pagecache_read_requests")
                                   ? db::need_int(r.status, "Aria_pagecache_read_requests")
                                   : 0;
    long long reads = 0;
    Value hit_rate = 0;
    if (requests > 0) {
        reads = db::need_int(r.status, "Aria_pagecache_reads");
        // Reads are the requests the cache could not serve. With 5 reads in 200 requests the miss
        // share is 2.5 and the hit rate 97.5.
        hit_rate = 100 - lib::base::round1(
                             lib::base::percent(static_cast<double>(reads), static_cast<double>(requests)));
    }

    db::Verdict v;
    std::string note;
    // Warns only if the cache is smaller than the indexes and the rate is below 95 as well; a
    // small cache with a rate of 97.5 passes. Without requests the rate is still 0, so the size
    // alone decides.
    if (cache < indexes && hit_rate.to_double() < 95)
        note = fmt::format(" (adjust aria_pagecache_buffer_size > {}){}", indexes, v.warn());
    v.message =
        fmt::format("Total Aria indexes: {}, Aria pagecache size: {}{}; ",
                    bytes2human(static_cast<double>(indexes)), bytes2human(static_cast<double>(cache)), note);
    std::vector<db::Perf> perf = {
        {"sqldb_crashsafe_cache_pagecache_buffer_size", db::need(r.vars, "aria_pagecache_buffer_size"), "B"},
        {"mysql_total_aria_indexes", indexes},
    };
    // Without requests the rate of 0 is no measurement, so it appears neither in the message nor
    // in the perfdata.
    if (requests > 0) {
        v.message += fmt::format("{}% Aria pagecache hit rate ({} cached / {} reads)", hit_rate.text(),
                                 number2human(requests), number2human(reads));
        // The 95 is the warning threshold shown in the perfdata and has to match the one compared
        // above.
        perf.push_back({"mysql_pct_aria_keys_from_mem", hit_rate, "%", 95});
        perf.push_back({"sqldb_crashsafe_cache_pagecache_read_requests", requests, "c"});
        perf.push_back({"sqldb_crashsafe_cache_pagecache_reads", reads, "c"});
    }
    v.perfdata = db::perfdata(perf);
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
