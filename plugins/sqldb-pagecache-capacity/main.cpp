// sqldb-pagecache-capacity: the InnoDB buffer pool of a MySQL/MariaDB server
// against the InnoDB data size, and the redo log size against the pool.
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::human::bytes2human;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the InnoDB buffer pool size against InnoDB data size and the redo log size ratio on "
    "MySQL/MariaDB.";

// The highest address 32 bits can hold, 2^32 - 1, one byte short of 4 GiB.
constexpr long long LIMIT_32BIT = 4294967295;

constexpr std::string_view VARIABLES[] = {"innodb_buffer_pool_size", "innodb_log_file_size",
                                          "innodb_log_files_in_group", "innodb_redo_log_capacity"};
// The alias InnoDB in the query is the key under which judge finds the sum in the row, so the two
// have to change together.
constexpr db::Reads READS = {
    .engine_key = "have_innodb",
    .engine_name = "InnoDB",
    .variables = VARIABLES,
    .query =
        "select sum(data_length+index_length) as InnoDB\n"
        "from information_schema.tables\n"
        "where table_schema not in (\"information_schema\", \"performance_schema\", \"mysql\")\n"
        "and engine = \"innodb\";",
};

std::string b2h(long long bytes) { return bytes2human(static_cast<double>(bytes)); }

// Judges two things independently, the pool against the data and the redo log against the pool.
// Either can raise the warning, and both sentences about the sizes are printed in any case.
db::Verdict judge(const db::Reading& r) {
    const long long pool = db::need_int(r.vars, "innodb_buffer_pool_size");
    const long long log_size = db::need_int(r.vars, "innodb_log_file_size");
    // Servers without the setting (MariaDB 10.6 and later) have one log file.
    const std::string files_text = db::find(r.vars, "innodb_log_files_in_group").value_or("1");
    // The text form is kept as well, because the message and the performance data show it
    // unchanged; the number serves the arithmetic.
    const long long files = db::to_int(files_text, "innodb_log_files_in_group");
    // The sum over no tables is NULL.
    const bool no_data = r.row.is_object() && r.row.contains("InnoDB") && r.row.at("InnoDB").is_null();
    // Only a column that is present and NULL counts as no data. A row without the column still
    // goes to need_int.
    const long long data = no_data ? 0 : db::need_int(r.row, "InnoDB");
    // Both values are divisors further down, the pool for the ratio and the file count for the
    // advised size, so they must be positive from here on.
    if (pool <= 0 || files <= 0)
        throw std::runtime_error(
            fmt::format("cannot judge innodb_buffer_pool_size {} with {} log files", pool, files));
    // The cast cuts off the fraction instead of rounding: a 4 MiB log for a 21 MiB pool is 19.05
    // %, taken as 19, and for a 13 MiB pool 30.8 %, taken as 30.
    const auto ratio =
        static_cast<long long>(lib::base::percent(static_cast<double>(log_size * files), static_cast<double>(pool)));

    db::Verdict v;
    // Applies to builds for other architectures than x86-64 alone. warn("") returns the marker
    // without the leading blank that warn() puts before it.
    if (!lib::base::X86_64 && pool > LIMIT_32BIT)
        v.message += fmt::format(
            "InnoDB Buffer Pool size ({}) limit reached for 32 bits architecture. "
            "Limit innodb_buffer_pool_size under {}{}.",
            b2h(pool), b2h(LIMIT_32BIT), v.warn(""));
    v.message += fmt::format("Data size: {}, innodb_buffer_pool_size: {}", b2h(data), b2h(pool));
    if (pool <= data)
        v.message +=
            fmt::format(" doesn't fit {}. Set innodb_buffer_pool_size >= {}. ", v.warn(""), b2h(data));
    v.message += fmt::format(
        "\nRatio innodb_log_file_size ({}) * innodb_log_files_in_group ({}) vs. innodb_buffer_pool_size "
        "({}): {}% ",
        b2h(log_size), files_text, b2h(pool), ratio);
    // 20 and 30 themselves pass. The advised size is a quarter of the pool spread over the files:
    // 128 MiB with two files gives 128 / 2 / 4 = 16 MiB per file, together 32 MiB or 25 %.
    if (ratio < 20 || ratio > 30)
        v.message +=
            fmt::format("{} (should be 25% of innodb_buffer_pool_size). Set innodb_log_file_size to {}.",
                        v.warn(), bytes2human(static_cast<double>(pool) / static_cast<double>(files) / 4));
    // The file count appears here as 1 even when the server has no such setting, matching the
    // value used for the ratio.
    v.perfdata = db::perfdata({
        {"sqldb_pagecache_capacity", db::need(r.vars, "innodb_buffer_pool_size"), "B"},
        {"mysql_innodb_log_file_size", db::need(r.vars, "innodb_log_file_size"), "B"},
        {"mysql_innodb_log_files_in_group", files_text},
        {"mysql_innodb_log_size_pct", ratio, "%"},
    });
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
