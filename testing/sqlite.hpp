// Short ways to a SQLite state file in library tests: each fails the running
// test (without stopping it) when the library call does not succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"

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

}  // namespace harness
