// Local state in SQLite files: histories of samples, the key-value cache and
// the table a downloaded CSV file is loaded into (lib::csv). A thin layer:
// open a file, create and drop tables and indexes, insert or replace a row
// given as a record, delete and select with named parameters, keep only the
// newest rows.
//
// Every connection waits up to 5 seconds for a lock held by another process
// before a statement fails with "database is locked". Transactions are
// deferred: the first INSERT, REPLACE, UPDATE or DELETE opens one, and it
// lasts until commit(); closing without commit() discards it. Table and index
// creation outside a transaction take effect at once. After add_regexp(),
// SQL may use "text REGEXP pattern" (the pattern searched anywhere in the
// text, PCRE2 dialect as lib::txt compiles it).
//
// Table names are reduced to ASCII letters, digits and "_" before they enter
// SQL. Column names and the SQL of select() and delete_() come from the
// plugin's own code and go in unchanged.
//
// Rows come back as records (nlohmann::ordered_json objects) in column order:
// integers as integers, reals as floats, text and blobs as strings, NULL as
// null.
//
// Every file lies in a directory that other users may write to, and its
// content decides what the plugin reports, so nobody else may have a hand in
// it: a new database (and each journal) is created readable and writable by
// its owner only (0600), and a database or journal that is a symbolic link,
// no regular file, a file with a second name (a hard link), another user's
// file, or open to group or others is refused before SQLite reads a byte of
// it. Schemas are not trusted (SQLite's trusted_schema is off), so triggers
// and views cannot call functions with side effects.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/result.hpp"

struct sqlite3;

namespace lib::db_sqlite {

inline constexpr const char* VERSION = "2024032701";

inline constexpr const char* DEFAULT_FILENAME = "quorvane-monitoring-plugins-sqlite.db";
inline constexpr const char* DEFAULT_TABLE = "perfdata";

// How long a statement waits for a lock that another run holds.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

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
// the file when missing, and reads its header. Statements wait up to
// lock_wait for a lock. Fails with
// "Connecting to DB <path/filename> failed, Error: <reason>", the reason
// naming the file and what is wrong with it: "<file> is owned by another
// user", "<file> is locked by another process", "<file> is not a database",
// "<file> is a symbolic link", "<file> is not a regular file", "<file> has
// more than one name (a hard link)", "<file> may be read or written by group
// or others (mode 0644)".
[[nodiscard]] Result<Connection> connect(const std::string& path = "",
                                         const std::string& filename = DEFAULT_FILENAME,
                                         std::chrono::milliseconds lock_wait = LOCK_WAIT);

// Makes "text REGEXP pattern" available on the connection. Kept apart from
// connect() so that only programs that use it carry the regex engine.
[[nodiscard]] Result<Done> add_regexp(Connection& conn);

// From now on, statements wait up to lock_wait for a lock (as connect's
// lock_wait did until then).
void set_lock_wait(Connection& conn, std::chrono::milliseconds lock_wait);

// Closes without committing: an open transaction is discarded. False when
// closing fails; the connection is unusable afterwards either way.
bool close(Connection& conn);

// SQLite's extended result code of the connection's last failed call
// (SQLITE_MISUSE for a closed connection).
[[nodiscard]] int error_code(const Connection& conn);

// Ends the open transaction, if any. Fails with "Error: <reason>".
[[nodiscard]] Result<Done> commit(Connection& conn);

// The query errors below read "Query failed: <SQL>, Error: <SQLite's message>"
// (or why a journal was refused, as connect() words it); those of functions
// that bind values add ", Data: <values>" (the record or the parameters as
// lib::txt::json2str writes them).

// CREATE TABLE IF NOT EXISTS "<table>" (<definition>); dropped first when asked.
[[nodiscard]] Result<Done> create_table(Connection& conn, std::string_view definition,
                                        std::string_view table = DEFAULT_TABLE,
                                        bool drop_table_first = false);

// DROP TABLE IF EXISTS "<table>";
[[nodiscard]] Result<Done> drop_table(Connection& conn, std::string_view table = DEFAULT_TABLE);

// CREATE [UNIQUE] INDEX IF NOT EXISTS idx_<sha1 of table and columns> ON
// "<table>" (<columns>); the same table and columns always give the same name.
[[nodiscard]] Result<Done> create_index(Connection& conn, std::string_view columns,
                                        std::string_view table = DEFAULT_TABLE, bool unique = false);

// One row from a record: its keys are the columns (in the record's order),
// its values are bound to them.
[[nodiscard]] Result<Done> insert(Connection& conn, const nlohmann::ordered_json& row,
                                  std::string_view table = DEFAULT_TABLE);
// The same with REPLACE INTO: a row that collides with a unique index or the
// primary key replaces the old one.
[[nodiscard]] Result<Done> replace(Connection& conn, const nlohmann::ordered_json& row,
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
[[nodiscard]] Result<Done> cut(Connection& conn, std::string_view table = DEFAULT_TABLE,
                               long long max = 5);

// Keeps the newest `max` rows of the table by row id and, besides them, the
// newest `per_key` rows of each of `keys` under `column`; deletes the rest.
// A history of COUNT samples of each of several objects keeps the samples of
// every object still listed when the number of objects shrinks, while the
// rows of objects that are gone leave with the window. `column` is the
// plugin's own text.
[[nodiscard]] Result<Done> cut_per_key(Connection& conn, std::string_view table, long long max,
                                       std::string_view column, const std::vector<std::string>& keys,
                                       long long per_key);

// Keeps the newest `per_key` rows (by row id) of each value of `column` and
// deletes the older ones; the rows of a text value that `keep` refuses go
// whole. A history that several runs with different selections share (one
// service per disk, say) then keeps every object's own samples, while the
// objects that are gone for good (keep says so) leave no rows behind.
// `column` is the plugin's own text.
[[nodiscard]] Result<Done> cut_each(Connection& conn, std::string_view table, std::string_view column,
                                    long long per_key,
                                    const std::function<bool(const std::string&)>& keep);

}  // namespace lib::db_sqlite
