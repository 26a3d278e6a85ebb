// sqldb-worker-reuse: hit rate of the thread cache of a MySQL/MariaDB server.
#include <string_view>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::number2human;

// Works out how often a new connection could reuse a cached thread, as 100 minus the share of
// connections that needed a new one. judge picks one of three messages: thread pool in use, cache
// disabled, or the hit rate with its limit. The perfdata is the same set in all three.
// db::run_rule drives the reading and the judging through RULE.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks the MySQL/MariaDB thread cache hit rate.";

constexpr std::string_view VARIABLES[] = {"have_threadpool", "thread_cache_size"};
constexpr std::string_view STATUS[] = {"Connections", "Threads_created"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .status = STATUS,
};

db::Verdict judge(const db::Reading& r) {
    const long long connections = db::need_int(r.status, "Connections");
    const long long created = db::need_int(r.status, "Threads_created");
    // Kept as text, so the advice and the perfdata repeat the server's own value.
    const std::string cache = db::need(r.vars, "thread_cache_size");
    // The run's own connection is counted, so Connections is never 0 on a
    // live server; a server that says so has nothing to report as created.
    const double created_pct =
        connections > 0
            ? lib::base::round1(lib::base::percent(static_cast<double>(created), static_cast<double>(connections)))
            : 0.0;
    // Starts from the rounded share: 499 of 1000 are 49.9 %, which leaves 50.1.
    const double hit_rate = 100 - created_pct;

    db::Verdict v;
    // Has to come first: with a thread pool, neither a cache size of 0 nor a poor rate is a
    // finding. A server without this variable goes on to the next checks.
    if (db::find(r.vars, "have_threadpool") == "YES") {
        v.message = "Thread cache not used with thread pool enabled.";
    } else if (db::need_int(r.vars, "thread_cache_size") == 0) {
        v.message = fmt::format("Thread cache is disabled{}. Set thread_cache_size to 4 as a starting value.",
                                v.warn());
    } else {
        v.message =
            fmt::format("{}% thread cache hit rate ({} threads created / {} connections)",
                        lib::base::num2str(hit_rate), number2human(created), number2human(connections));
        // The limit itself warns: 500 threads for 1000 connections give 50.0.
        if (hit_rate <= 50)
            v.message += v.advise("thread_cache_size", ">", cache);
        else
            v.message += ".";
    }
    v.perfdata = db::perfdata({
        {"sqldb_worker_reuse_size", cache},
        {"sqldb_sessions", db::need(r.status, "Connections"), "c"},
        {"mysql_threads_created", db::need(r.status, "Threads_created"), "c"},
        {"sqldb_worker_reuse_hit_rate", hit_rate, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
