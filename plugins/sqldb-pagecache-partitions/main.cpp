// sqldb-pagecache-partitions: the InnoDB buffer pool instance count of a
// MySQL/MariaDB server against the pool size.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the InnoDB buffer pool instance count against the pool size on MySQL/MariaDB.";

constexpr long long GIB = 1073741824;
// The highest instance count the server setting accepts; it also caps the recommended count.
constexpr long long MAX_INSTANCES = 64;

constexpr std::string_view VARIABLES[] = {"innodb_buffer_pool_instances", "innodb_buffer_pool_size"};
// Naming the engine lets a server without InnoDB, or with InnoDB disabled, be answered before
// judge runs.
constexpr db::Reads READS = {
    .engine_key = "have_innodb",
    .engine_name = "InnoDB",
    .variables = VARIABLES,
};

db::Verdict judge(const db::Reading& r) {
    // Servers that no longer have the setting (MariaDB 10.6 and later).
    const auto instances = db::find(r.vars, "innodb_buffer_pool_instances");
    // Prints the sentence and ends the run with OK. The code below relies on that, since it
    // dereferences instances without asking again.
    if (!instances) lib::base::oao("Everything is ok (although nothing checked).");

    const long long n = db::need_int(r.vars, "innodb_buffer_pool_instances");
    const long long size = db::need_int(r.vars, "innodb_buffer_pool_size");
    db::Verdict v;
    v.message = fmt::format("{} InnoDB buffer pool {}", *instances, lib::txt::pluralize("instance", n));
    // Independent of the size check that follows. As the target there is at most 64, a count above
    // 64 with a pool over 1 GiB gets both pieces of advice.
    if (n > MAX_INSTANCES)
        v.message += v.advise("innodb_buffer_pool_instances", "<=", "64") + " ";
    else
        v.message += ". ";
    if (size > GIB) {
        // One instance per full GiB, with the remainder dropped: 8 GiB want 8, 2.5 GiB want 2, and
        // 100 GiB are held at 64. The condition above guarantees a target of at least 1.
        const long long target = std::min(size / GIB, MAX_INSTANCES);
        // Too many instances warn just as too few do; nothing but the exact target passes.
        if (n != target)
            v.message += fmt::format("Set innodb_buffer_pool_instances to {}{}. ", target, v.warn());
    } else if (n != 1) {
        v.message += fmt::format(
            "innodb_buffer_pool_size <= 1G and innodb_buffer_pool_instances !=1{}. "
            "Set innodb_buffer_pool_instances to 1.",
            v.warn());
    }
    // The count is passed on as the server's own text, the same one that opens the message.
    v.perfdata = db::perfdata({
        {"sqldb_pagecache_partitions", *instances},
        {"sqldb_pagecache_capacity", db::need(r.vars, "innodb_buffer_pool_size"), "B"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
