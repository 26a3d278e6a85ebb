// Local state in SQLite files: histories of samples, the key-value cache and
// the table a downloaded CSV file is loaded into. A thin layer: open a file,
// create and drop tables and indexes, insert or replace a row given as a
// record, delete and select with named parameters, keep only the newest rows,
// import a CSV file, and turn a history of counter readings into rates.
//
// Every connection waits up to 5 seconds for a lock held by another process
// before a statement fails with "database is locked". Transactions are
// deferred: the first INSERT, REPLACE, UPDATE or DELETE opens one, and it
// lasts until commit(); closing without commit() discards it. Table and index
// creation outside a transaction take effect at once. SQL may use
// "text REGEXP pattern" (the pattern searched anywhere in the text, PCRE2
// dialect as lib::txt compiles it).
//
// Table names are reduced to ASCII letters, digits and "_" before they enter
// SQL. Column names and the SQL of select() and delete_() come from the
// plugin's own code and go in unchanged.
//
// Rows come back as records (nlohmann::ordered_json objects) in column order:
// integers as integers, reals as floats, text and blobs as strings, NULL as
// null. Files are opened without following a symbolic link at their name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

struct sqlite3;

namespace lib::db_sqlite {

inline constexpr const char* VERSION = "2024032701";

inline constexpr const char* DEFAULT_FILENAME = "quorvane-monitoring-plugins-sqlite.db";
inline constexpr const char* DEFAULT_TABLE = "perfdata";
inline constexpr const char* DEFAULT_CSV_TABLE = "data";

// How connect() treats the file.
enum class Access {
    // Created with the usual permissions (0644 less the umask).
    Shared,
    // For files that hold secrets: created readable and writable by the owner
    // only (0600), and refused, with its journal, when it is not a regular
    // file owned by this user or when group or others may read or write it.
    OwnerOnly,
};

// An open database. Move-only; destroying it closes the database without
// committing, like close().
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] explicit operator bool() const { return db_ != nullptr; }
    // The SQLite handle, or null once closed.
    [[nodiscard]] sqlite3* handle() const { return db_; }
    // Closes the database; false when SQLite refuses.
    bool close();

private:
    sqlite3* db_ = nullptr;
};

// The table name as it enters SQL: only a-z, A-Z, 0-9 and "_" kept.
[[nodiscard]] std::string reduce_table_name(std::string_view table);

// The lower-case hexadecimal SHA-1 digest of the bytes.
[[nodiscard]] std::string sha1sum(std::string_view text);

// Opens path/filename (path: the temporary directory when empty), creating
// the file when missing. Fails with
// "Connecting to DB <path/filename> failed, Error: <reason>".
[[nodiscard]] Result<Connection> connect(const std::string& path = "",
                                         const std::string& filename = DEFAULT_FILENAME,
                                         Access access = Access::Shared);

// Closes without committing: an open transaction is discarded. False when
// closing fails; the connection is unusable afterwards either way.
bool close(Connection& conn);

// Ends the open transaction, if any. Fails with "Error: <reason>".
[[nodiscard]] Result<std::monostate> commit(Connection& conn);

// The query errors below read "Query failed: <SQL>, Error: <SQLite's message>";
// those of functions that bind values add ", Data: <values>" (the record or
// the parameters as lib::txt::json2str writes them).

// CREATE TABLE IF NOT EXISTS "<table>" (<definition>); dropped first when asked.
[[nodiscard]] Result<bool> create_table(Connection& conn, std::string_view definition,
                                        std::string_view table = DEFAULT_TABLE,
                                        bool drop_table_first = false);

// DROP TABLE IF EXISTS "<table>";
[[nodiscard]] Result<bool> drop_table(Connection& conn, std::string_view table = DEFAULT_TABLE);

// CREATE [UNIQUE] INDEX IF NOT EXISTS idx_<sha1 of table and columns> ON
// "<table>" (<columns>); the same table and columns always give the same name.
[[nodiscard]] Result<bool> create_index(Connection& conn, std::string_view columns,
                                        std::string_view table = DEFAULT_TABLE, bool unique = false);

// One row from a record: its keys are the columns (in the record's order),
// its values are bound to them.
[[nodiscard]] Result<bool> insert(Connection& conn, const nlohmann::ordered_json& row,
                                  std::string_view table = DEFAULT_TABLE);
// The same with REPLACE INTO: a row that collides with a unique index or the
// primary key replaces the old one.
[[nodiscard]] Result<bool> replace(Connection& conn, const nlohmann::ordered_json& row,
                                   std::string_view table = DEFAULT_TABLE);

// Runs a DELETE statement (the module's "delete"; the name is a C++ keyword)
// with the named parameters (":name" in the SQL, "name" in the object) and
// gives the number of rows it deleted.
[[nodiscard]] Result<long long> delete_(Connection& conn, std::string_view sql,
                                        const nlohmann::ordered_json& params = nlohmann::ordered_json::object());

// Runs a query with the named parameters. As records (the default): an array
// of row objects; with fetchone the first row object, or an empty array when
// there is none. Not as records: an array of rows, each an array of the
// values by position; with fetchone the first such row, or null.
[[nodiscard]] Result<nlohmann::ordered_json> select(
    Connection& conn, std::string_view sql,
    const nlohmann::ordered_json& params = nlohmann::ordered_json::object(), bool fetchone = false,
    bool as_dict = true);

// Keeps the newest `max` rows of the table by row id and deletes the rest.
[[nodiscard]] Result<bool> cut(Connection& conn, std::string_view table = DEFAULT_TABLE,
                               long long max = 5);

struct CsvOptions {
    bool skip_header = false;
    std::string delimiter = ",";  // one character
    std::string quotechar = "\"";  // one character
    long long chunksize = 1000;
};

// Loads a CSV file into a table made anew from the definition (a column list
// such as "name TEXT, size INT"; the first word of each comma-separated part
// is a column name). A table given as none is named after the file. Fields
// fill the columns by position; extra fields are dropped; records whose
// fields are all empty or blank are skipped, and so are rows the database
// refuses (constraints, types). Commits every chunksize rows and at the end.
// Fails with "CSV error in file <file>, line <n>: <what>" for a malformed
// record (a quoted field still open at the end of the file), with the I/O
// error of lib::disk::read_file, with a query error when the table cannot be
// made or the database fails (locked, full, read-only), or with
// "Unknown error opening or reading <file>:\n<what>". Rows committed before
// a failure stay.
[[nodiscard]] Result<bool> import_csv(Connection& conn, const std::string& filename,
                                      const std::optional<std::string>& table,
                                      std::string_view definition, const CsvOptions& options = {});

// Rates per second from a history of counter readings with a "timestamp"
// column (epoch seconds; rows of equal time by row id): per distinct value of
// the sensor column (ascending), a record of the sensor value and, for each
// data column c present in the newest row, c+"1" (rate between the newest and
// the previous row) and c+"n" (between the newest and the count-th newest
// row), 0 where the time difference is 0. A counter that went down between
// two rows was reset (a restart, counters cleared): that interval is left
// out, its increase and its time alike, so a rate is never negative; a rate
// with no interval left is 0. None when any sensor has fewer than `count`
// rows or the table is empty. count must be at least 2; data values must be
// numbers.
[[nodiscard]] Result<std::optional<std::vector<nlohmann::ordered_json>>> compute_load(
    Connection& conn, std::string_view sensorcol, const std::vector<std::string>& datacols,
    long long count, std::string_view table = DEFAULT_TABLE);

}  // namespace lib::db_sqlite
