/*
 * Checks the CSV reader on its own and the import into SQLite from file to table. The import tests
 * write a small file to a temporary directory, load it and compare the table's rows as JSON, which
 * shows the effect of both the parsing and the column types. Where it matters that rows were
 * committed, they are counted by directory and not through the importing connection.
 */
#include "lib/io/csv.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/io/db_sqlite.hpp"
#include "testing/run.hpp"
#include "testing/sqlite.hpp"

namespace {

using namespace lib::db_sqlite;
using json = nlohmann::ordered_json;

using lib::csv::import_csv;

// A text that ends inside a quoted field lost the rest of its last record:
// the reader gives the complete records before it, then throws instead of
// reporting the end of the text.
TEST(CsvReader, TextEndingInsideQuotesThrows) {
    const struct {
        const char* text;
        std::vector<std::vector<std::string>> records;
        const char* error;  // none: the text ends cleanly
    } cases[] = {
        {"a,\"b \"\"c\"\"\"\nd\n", {{"a", "b \"c\""}, {"d"}}, nullptr},
        {"a,b\nc,\"cut", {{"a", "b"}}, "line 2: unexpected end of data"},
        {"a\n\"first\nsecond", {{"a"}}, "line 3: unexpected end of data"},
        {"\"", {}, "line 1: unexpected end of data"},
    };
    for (const auto& c : cases) {
        lib::csv::Reader reader(c.text, ',', '"');
        std::vector<std::vector<std::string>> records;
        std::vector<std::string> fields;
        // Stays in place when nothing is thrown, so a clean end is compared like any message.
        std::string error = "(none)";
        try {
            while (reader.next(fields)) records.push_back(fields);
        } catch (const lib::csv::Malformed& e) {
            error = e.what();
        }
        EXPECT_EQ(records, c.records) << c.text;
        EXPECT_EQ(error, c.error ? c.error : "(none)") << c.text;
    }
}

using harness::open_db;
using harness::count_rows;
using harness::rows_of;

TEST(ImportCsv, LoadsRecordsAndStartsFromAnEmptyTable) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    std::string file = tmp.write("in.csv", "name,size\n\nalpha,1\nbeta,2\n");
    // The second round must replace the rows of the first: without the drop the table would hold 4
    // rows, not 2.
    for (int round = 0; round < 2; ++round) {
        auto r = import_csv(conn, file, "data", "name TEXT, size INT", {.skip_header = true});
        ASSERT_TRUE(r.ok) << r.error;
    }
    // The size fields are inserted as text; the affinity of the INT column turns "1" into the
    // number 1.
    EXPECT_EQ(rows_of(conn, "SELECT * FROM data;"), json::parse(R"([{"name": "alpha", "size": 1}, {"name": "beta", "size": 2}])"));
    EXPECT_EQ(count_rows(tmp.path(), "data"), 2) << "committed";
}

TEST(ImportCsv, ReaderAndRowRules) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // In order: doubled quotes; a break inside quotes and one field too many; two records of blank
    // fields; a short record; a repeated primary key; a field that is a single quote, with no line
    // end after the record. The repeated key is refused, so the first row with id 1 stays.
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
    // No table name was given, so the table carries the file's path reduced to letters, digits and
    // underscores.
    std::string derived = reduce_table_name(quoted);
    EXPECT_EQ(rows_of(conn, "SELECT * FROM " + derived + ";"), json::parse(R"([{"x": "a,b", "y": "c"}])"));
}

TEST(ImportCsv, NewlineSetting) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    // One text read three ways. With ";" the first record runs up to x: the "\r2" after the
    // closing quote joins the second field, and the fields after it are dropped because the table
    // has two columns.
    std::string file = tmp.write("ends.csv", "1,\"in\r\nside\"\r2,b\rc\r\n3,x;4,y\n");
    struct NewlineCase {
        const char* name;
        std::optional<std::string> newline;
        const char* rows;
    } cases[] = {
        {"none: any line end, read as \\n", std::nullopt,
         R"([{"id": "1", "t": "in\nside"}, {"id": "2", "t": "b"}, {"id": "c", "t": null},
             {"id": "3", "t": "x;4"}])"},
        {"empty: any line end, kept inside quotes", "",
         R"([{"id": "1", "t": "in\r\nside"}, {"id": "2", "t": "b"}, {"id": "c", "t": null},
             {"id": "3", "t": "x;4"}])"},
        {"a text of its own: only it ends a record", ";",
         R"([{"id": "1", "t": "in\r\nside\r2"}, {"id": "4", "t": "y\n"}])"},
    };
    // Each import drops and remakes the table, so no case sees the rows of the one before.
    for (const auto& c : cases) {
        auto r = import_csv(conn, file, "data", "id TEXT, t TEXT", {.newline = c.newline});
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(rows_of(conn, "SELECT * FROM data;"), json::parse(c.rows)) << c.name;
    }
}

TEST(ImportCsv, Failures) {
    harness::TempDir tmp;
    auto conn = open_db(tmp.path());
    std::string broken = tmp.write("broken.csv", "a,1\nb,2\nc,\"open\nstill open\n");
    // A chunk size of 1 commits after each row, so a and b are stored before the third record
    // fails.
    auto r = import_csv(conn, broken, "data", "name TEXT, n INT", {.chunksize = 1});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "CSV error in file " + broken + ", line 4: unexpected end of data");
    EXPECT_EQ(count_rows(tmp.path(), "data"), 2) << "rows committed before the error stay";

    std::string missing = tmp.path() + "/missing.csv";
    EXPECT_EQ(import_csv(conn, missing, "data", "name TEXT").error,
              "I/O error \"No such file or directory\" while opening or reading " + missing);
    // The table is made before the file is read, so the error is that of the definition and not
    // the CSV error of this file.
    EXPECT_EQ(import_csv(conn, broken, "data", "name TEXT,,").error,
              R"(Query failed: CREATE TABLE IF NOT EXISTS "data" (name TEXT,,);, Error: near ",": syntax error)");
    // The options are checked before the database or the file is touched.
    EXPECT_EQ(import_csv(conn, broken, "data", "name TEXT", {.delimiter = "::"}).error,
              "Unknown error opening or reading " + broken + ":\n\"delimiter\" must be a 1-character string");

    // A database that cannot take rows ends the import instead of skipping them all.
    std::string good = tmp.write("good.csv", "a\nb\n");
    // The insert through holder opens a transaction that is not committed, so holder keeps the
    // write lock while waiter tries to make its table.
    auto holder = open_db(tmp.path(), "locked.db");
    ASSERT_TRUE(create_table(holder, "x TEXT", "other").ok);
    ASSERT_TRUE(insert(holder, {{"x", "lock"}}, "other").ok);
    auto waiter = open_db(tmp.path(), "locked.db");
    auto locked = import_csv(waiter, good, "data", "name TEXT");
    ASSERT_FALSE(locked.ok);
    EXPECT_NE(locked.error.find("database is locked"), std::string::npos) << locked.error;
}

}  // namespace
