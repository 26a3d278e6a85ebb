// Short ways to a SQLite state file in tests: each fails the running test
// (without stopping it) when the library call does not succeed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/run.hpp"

namespace harness {

// An open connection to `name` in `dir`.
inline lib::db_sqlite::Connection open_db(const std::string& dir, const std::string& name = "t.db") {
    auto conn = lib::db_sqlite::connect(dir, name);
    EXPECT_TRUE(conn.ok) << conn.error;
    return std::move(conn.value);
}

// The rows `sql` selects, or none when it fails.
inline nlohmann::ordered_json rows_of(lib::db_sqlite::Connection& conn, const std::string& sql) {
    auto rows = lib::db_sqlite::select(conn, sql);
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.value;
}

// The number of rows in `table` of the file, read over a connection of its
// own; -1 when it cannot be read.
inline long long count_rows(const std::string& dir, const std::string& table, const std::string& name = "t.db") {
    auto conn = open_db(dir, name);
    auto rows = lib::db_sqlite::select(conn, "SELECT count(*) AS n FROM " + table + ";");
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.ok ? rows.value[0]["n"].get<long long>() : -1;
}

// The rows `sql` selects in the file `name` in `dir`, over a connection of
// its own; none when it fails.
inline nlohmann::ordered_json rows_in(const std::string& dir, const std::string& name, const std::string& sql) {
    auto conn = open_db(dir, name);
    return rows_of(conn, sql);
}

// The newest "timestamp" in the history table "perfdata" of the file: the
// second a plugin that keeps such a history took as its run's time; none
// while the table holds no row.
inline std::optional<long long> newest_timestamp(const std::string& dir, const std::string& name) {
    const auto newest = rows_in(dir, name, "SELECT max(timestamp) AS t FROM perfdata;");
    if (newest.empty() || !newest[0]["t"].is_number()) return std::nullopt;
    return newest[0]["t"].get<long long>();
}

// A run of a plugin whose history the test seeds relative to the run's own
// second: `run(dir, now)` seeds a fresh temporary directory (kept in `tmp`)
// and runs the plugin there, again while the plugin took a later second
// than `now` as its time (the newest timestamp in its file `db_file`); see
// within_one_second.
inline RunResult run_seeded(std::unique_ptr<TempDir>& tmp, const std::string& db_file,
                            const std::function<RunResult(const std::string& dir, long long now)>& run) {
    return within_one_second(
        [&](long long now) {
            tmp = std::make_unique<TempDir>();
            return run(tmp->path(), now);
        },
        [&] { return newest_timestamp(tmp->path(), db_file); });
}

}  // namespace harness
