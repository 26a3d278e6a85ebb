#include "lib/io/csv.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/run.hpp"

namespace {

using namespace lib::db_sqlite;
using json = nlohmann::ordered_json;

using lib::csv::import_csv;

// An open connection to a fresh file; fails the test when it cannot be had.
Connection open_db(const std::string& dir, const std::string& name = "t.db") {
    auto conn = connect(dir, name);
    EXPECT_TRUE(conn.ok) << conn.error;
    return std::move(conn.value);
}

json rows_of(Connection& conn, const std::string& sql) {
    auto rows = select(conn, sql);
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.value;
}

long long count_rows(const std::string& dir, const std::string& table, const std::string& name = "t.db") {
    auto conn = open_db(dir, name);
    auto rows = select(conn, "SELECT count(*) AS n FROM " + table + ";");
    EXPECT_TRUE(rows.ok) << rows.error;
    return rows.ok ? rows.value[0]["n"].get<long long>() : -1;
}

TEST(ImportCsv, LoadsRecordsAndStartsFromAnEmptyTable) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    std::string file = tmp.write("in.csv", "name,size\n\nalpha,1\nbeta,2\n");
    for (int round = 0; round < 2; ++round) {
        auto r = import_csv(conn, file, "data", "name TEXT, size INT", {.skip_header = true});
        ASSERT_TRUE(r.ok) << r.error;
    }
    EXPECT_EQ(rows_of(conn, "SELECT * FROM data;"), json::parse(R"([{"name": "alpha", "size": 1}, {"name": "beta", "size": 2}])"));
    EXPECT_EQ(count_rows(tmp.path(), "data"), 2) << "committed";
}

TEST(ImportCsv, ReaderAndRowRules) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    std::string file = tmp.write("rules.csv",
                                 "1;\"quoted; with \"\"quotes\"\"\";x\r\n"
                                 "2;\"line\r\nbreak\";y;dropped extra\n"
                                 " ; ;\n"
                                 ";;\n"
                                 "3\n"
                                 "1;duplicate key;z\n"
                                 "4;\"\"\"\";last");
    auto r = import_csv(conn, file, "rules", "id INT PRIMARY KEY, text TEXT, tag TEXT", {.delimiter = ";"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rows_of(conn, "SELECT * FROM rules ORDER BY id;"), json::parse(R"([
        {"id": 1, "text": "quoted; with \"quotes\"", "tag": "x"},
        {"id": 2, "text": "line\nbreak", "tag": "y"},
        {"id": 3, "text": null, "tag": null},
        {"id": 4, "text": "\"", "tag": "last"}])"));

    std::string quoted = tmp.write("quote.csv", "'a,b',c\n");
    ASSERT_TRUE(import_csv(conn, quoted, std::nullopt, "x TEXT, y TEXT", {.quotechar = "'"}).ok);
    std::string derived = reduce_table_name(quoted);
    EXPECT_EQ(rows_of(conn, "SELECT * FROM " + derived + ";"), json::parse(R"([{"x": "a,b", "y": "c"}])"));
}

TEST(ImportCsv, Failures) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    std::string broken = tmp.write("broken.csv", "a,1\nb,2\nc,\"open\nstill open\n");
    auto r = import_csv(conn, broken, "data", "name TEXT, n INT", {.chunksize = 1});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "CSV error in file " + broken + ", line 4: unexpected end of data");
    EXPECT_EQ(count_rows(tmp.path(), "data"), 2) << "rows committed before the error stay";

    std::string missing = tmp.path() + "/missing.csv";
    EXPECT_EQ(import_csv(conn, missing, "data", "name TEXT").error,
              "I/O error \"No such file or directory\" while opening or reading " + missing);
    EXPECT_EQ(import_csv(conn, broken, "data", "name TEXT,,").error,
              R"(Query failed: CREATE TABLE IF NOT EXISTS "data" (name TEXT,,);, Error: near ",": syntax error)");
    EXPECT_EQ(import_csv(conn, broken, "data", "name TEXT", {.delimiter = "::"}).error,
              "Unknown error opening or reading " + broken + ":\n\"delimiter\" must be a 1-character string");

    // A database that cannot take rows ends the import instead of skipping them all.
    std::string good = tmp.write("good.csv", "a\nb\n");
    auto holder = open_db(tmp.path(), "locked.db");
    ASSERT_TRUE(create_table(holder, "x TEXT", "other").ok);
    ASSERT_TRUE(insert(holder, {{"x", "lock"}}, "other").ok);
    auto waiter = open_db(tmp.path(), "locked.db");
    auto locked = import_csv(waiter, good, "data", "name TEXT");
    ASSERT_FALSE(locked.ok);
    EXPECT_NE(locked.error.find("database is locked"), std::string::npos) << locked.error;
}

}  // namespace
