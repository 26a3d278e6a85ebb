/*
 * Opens SQLite databases through a guarded file layer and runs single statements on them, with
 * JSON for parameters and rows. connect opens the file through private_vfs, whose private_open
 * vets a named file before SQLite gets it. The table and row functions build SQL, pass it to
 * execute and turn its Outcome into a Result that quotes the statement. An INSERT, UPDATE, DELETE
 * or REPLACE opens a transaction when none is open, which lasts until commit; closing first
 * discards it. The reason for a refused file travels in the thread-local refusal, which connect
 * and execute clear before they start.
 */
#include "lib/io/db_sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/core/sha1.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

namespace lib::db_sqlite {

using json = nlohmann::ordered_json;

namespace {

// The answer of execute and commit to a null handle.
constexpr const char* CLOSED = "Cannot operate on a closed database.";

// ---------------------------------------------------------------------------
// Guarded files
//
// A VFS that wraps the default one and refuses, before SQLite opens it, a
// database, journal or WAL file that is not a regular file of this user
// with this one name, closed to group and others. A file SQLite is about to
// create is created first here, with O_EXCL and mode 0600, so that no name
// planted in a shared directory (a symbolic link, a hard link to another
// file, another user's file) is ever written to. In a sticky directory such
// as /tmp nobody else can replace a file of ours after the check. (The
// "-shm" file of WAL mode is opened outside the VFS; these files are never
// switched to WAL.)

thread_local std::string refusal;  // why the guarded VFS last refused a file

// pAppData holds the wrapped VFS, set in private_vfs. Its methods must get their own structure as
// self, not the wrapper's, so the forwards pass real(s) twice.
sqlite3_vfs* real(sqlite3_vfs* self) { return static_cast<sqlite3_vfs*>(self->pAppData); }

// With create, a missing file is made here; when the name exists, O_EXCL makes the open fail and
// the checks below judge what is there. A failed check leaves its reason in refusal.
bool private_file_ok(const char* name, bool create) {
    if (create) {
        int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A file made just now: no lock of this process can sit on it, so
        // closing this descriptor cannot drop one.
        if (fd >= 0) ::close(fd);
    }
    struct stat st;
    // lstat and not stat, so that a link is seen as itself and not as the file it points to.
    if (::lstat(name, &st) != 0) {
        refusal = fmt::format("cannot inspect {}: {}", txt::printable_whole(name), std::strerror(errno));
        return false;
    }
    // The order decides which reason is given when several apply. The mode test takes the read and
    // write bits of group and others: 0644 & 066 = 044 is refused, 0600 gives 0 and passes, and
    // execute bits play no part.
    if (S_ISLNK(st.st_mode))
        refusal = fmt::format("{} is a symbolic link", txt::printable_whole(name));
    else if (!S_ISREG(st.st_mode))
        refusal = fmt::format("{} is not a regular file", txt::printable_whole(name));
    else if (st.st_nlink > 1)
        refusal = fmt::format("{} has more than one name (a hard link)", txt::printable_whole(name));
    else if (st.st_uid != ::geteuid())
        refusal = fmt::format("{} is owned by another user", txt::printable_whole(name));
    else if ((st.st_mode & 066) != 0)
        refusal = fmt::format("{} may be read or written by group or others (mode {:04o})", txt::printable_whole(name),
                              st.st_mode & 07777);
    else
        return true;
    return false;
}

int private_open(sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    constexpr int named_files =
        SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
    // Files without a name, such as temporary ones, and kinds outside named_files go straight to
    // the wrapped VFS.
    if (name && (flags & named_files) && !private_file_ok(name, flags & SQLITE_OPEN_CREATE)) {
        // SQLite calls xClose on a file whose pMethods is set even after a failed open, so it must
        // be null for a file that was not opened.
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    // The base puts its own methods into file, so later reads, writes and locks go to it directly;
    // this layer acts only at the opening.
    return real(self)->xOpen(real(self), name, file, flags, out_flags);
}

int fwd_delete(sqlite3_vfs* s, const char* n, int sync) { return real(s)->xDelete(real(s), n, sync); }
int fwd_access(sqlite3_vfs* s, const char* n, int f, int* out) { return real(s)->xAccess(real(s), n, f, out); }
int fwd_full_pathname(sqlite3_vfs* s, const char* n, int size, char* out) {
    return real(s)->xFullPathname(real(s), n, size, out);
}
void* fwd_dlopen(sqlite3_vfs* s, const char* n) { return real(s)->xDlOpen(real(s), n); }
void fwd_dlerror(sqlite3_vfs* s, int n, char* out) { real(s)->xDlError(real(s), n, out); }
void (*fwd_dlsym(sqlite3_vfs* s, void* h, const char* sym))(void) { return real(s)->xDlSym(real(s), h, sym); }
void fwd_dlclose(sqlite3_vfs* s, void* h) { real(s)->xDlClose(real(s), h); }
int fwd_randomness(sqlite3_vfs* s, int n, char* out) { return real(s)->xRandomness(real(s), n, out); }
int fwd_sleep(sqlite3_vfs* s, int us) { return real(s)->xSleep(real(s), us); }
int fwd_current_time(sqlite3_vfs* s, double* out) { return real(s)->xCurrentTime(real(s), out); }
int fwd_last_error(sqlite3_vfs* s, int n, char* out) { return real(s)->xGetLastError(real(s), n, out); }
int fwd_current_time64(sqlite3_vfs* s, sqlite3_int64* out) {
    return real(s)->xCurrentTimeInt64(real(s), out);
}
int fwd_set_syscall(sqlite3_vfs* s, const char* n, sqlite3_syscall_ptr p) {
    return real(s)->xSetSystemCall(real(s), n, p);
}
sqlite3_syscall_ptr fwd_get_syscall(sqlite3_vfs* s, const char* n) { return real(s)->xGetSystemCall(real(s), n); }
const char* fwd_next_syscall(sqlite3_vfs* s, const char* n) { return real(s)->xNextSystemCall(real(s), n); }

// The name of the guarded VFS, registered on first use; null without a
// default VFS to wrap.
const char* private_vfs() {
    // The initializer runs once, even with several threads, and its failure is kept too: name then
    // stays null and later calls of connect fail.
    static const char* name = []() -> const char* {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        // The forwards include xCurrentTimeInt64, from version 2 of the interface, and the system
        // call methods of version 3, which an older base does not have.
        if (!base || base->iVersion < 3) return nullptr;
        // SQLite keeps the pointer after registration, so the structure must live on after this
        // function returns.
        static sqlite3_vfs vfs{};
        vfs.iVersion = 3;
        // SQLite allocates this many bytes for a file and the base's xOpen writes into them, so
        // the size must be the base's own.
        vfs.szOsFile = base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = "qmp-private";
        vfs.pAppData = base;
        vfs.xOpen = private_open;
        vfs.xDelete = fwd_delete;
        vfs.xAccess = fwd_access;
        vfs.xFullPathname = fwd_full_pathname;
        vfs.xDlOpen = fwd_dlopen;
        vfs.xDlError = fwd_dlerror;
        vfs.xDlSym = fwd_dlsym;
        vfs.xDlClose = fwd_dlclose;
        vfs.xRandomness = fwd_randomness;
        vfs.xSleep = fwd_sleep;
        vfs.xCurrentTime = fwd_current_time;
        vfs.xGetLastError = fwd_last_error;
        vfs.xCurrentTimeInt64 = fwd_current_time64;
        vfs.xSetSystemCall = fwd_set_syscall;
        vfs.xGetSystemCall = fwd_get_syscall;
        vfs.xNextSystemCall = fwd_next_syscall;
        // The 0 leaves the default VFS as it is, so connections opened without this name do not
        // pass the guard.
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

// ---------------------------------------------------------------------------
// Running one statement

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// How a statement ended: SQLITE_OK, or SQLite's result code (SQLITE_MISUSE
// for faults found here) with its message.
struct Outcome {
    int code = SQLITE_OK;
    std::string message;
    [[nodiscard]] bool ok() const { return code == SQLITE_OK; }
};

// SQLite's message, or why the guarded VFS refused a file (a journal
// planted beside the database, say).
Outcome sqlite_error(sqlite3* db, int code) { return {code, refusal.empty() ? sqlite3_errmsg(db) : refusal}; }
Outcome misuse(std::string message) { return {SQLITE_MISUSE, std::move(message)}; }

// SQL text after white space and comments.
std::string_view skip_blank(std::string_view sql) {
    for (;;) {
        size_t i = sql.find_first_not_of(" \t\n\r\f\v");
        if (i == std::string_view::npos) return {};
        sql.remove_prefix(i);
        if (sql.starts_with("--")) {
            size_t end = sql.find('\n');
            if (end == std::string_view::npos) return {};
            sql.remove_prefix(end + 1);
        } else if (sql.starts_with("/*")) {
            size_t end = sql.find("*/", 2);
            if (end == std::string_view::npos) return {};
            sql.remove_prefix(end + 2);
        } else {
            return sql;
        }
    }
}

// Whether the statement is one of the writes that open a transaction.
bool opens_transaction(std::string_view sql, sqlite3_stmt* stmt) {
    // Only the first word decides, in upper or lower case. A write that starts with WITH, and
    // statements such as CREATE or DROP, get no BEGIN: outside an open transaction they take
    // effect at once.
    if (sqlite3_stmt_readonly(stmt)) return false;
    sql = skip_blank(sql);
    size_t end = 0;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    std::string word = txt::upper(sql.substr(0, end));
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// The JSON type picks the SQLite type. Booleans become 1 or 0, since SQLite has no type of its own
// for them; arrays and objects are refused.
Outcome bind_value(sqlite3_stmt* stmt, int index, const char* name, const json& value) {
    int rc = SQLITE_OK;
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case json::value_t::boolean:
            rc = sqlite3_bind_int(stmt, index, value.get<bool>() ? 1 : 0);
            break;
        case json::value_t::number_integer:
            rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // SQLite integers are signed with 64 bits: 9223372036854775807 still fits, and one
            // more is refused instead of turning negative in the cast.
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                return misuse(fmt::format("Error binding parameter {}: {} is too large for an SQLite integer",
                                          name, u));
            rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
            break;
        }
        case json::value_t::number_float:
            rc = sqlite3_bind_double(stmt, index, value.get<double>());
            break;
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            // The length goes along, so a text with a zero byte in it is bound whole.
            rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
        case json::value_t::binary: {
            const auto& b = value.get_binary();
            rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC);
            break;
        }
        case json::value_t::array:
        case json::value_t::object:
            return misuse(fmt::format("Error binding parameter {}: type '{}' is not supported", name,
                                      value.type_name()));
    }
    if (rc != SQLITE_OK) return sqlite_error(sqlite3_db_handle(stmt), rc);
    return {};
}

// Binds the values of `params` to the statement's named parameters (":name",
// "@name" or "$name" take the value of "name"). Text is bound without a
// copy: the parameters must outlive the statement's steps.
Outcome bind_params(sqlite3_stmt* stmt, const json* given) {
    static const json no_params = json::object();
    const json& params = given ? *given : no_params;
    int count = sqlite3_bind_parameter_count(stmt);
    // A null value and an empty object both count as no values, which suits a statement without
    // parameters.
    bool none = params.is_null() || params.empty();
    if (none) {
        if (count == 0) return {};
        return misuse(fmt::format(
            "Incorrect number of bindings supplied. The current statement uses {}, and there are 0 supplied.",
            count));
    }
    if (!params.is_object())
        return misuse("Parameters must be given as an object of names and values.");
    // SQLite numbers parameters from 1, and a name used twice has one number. Values that no
    // parameter asks for are ignored.
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        // A plain ? has no name, and one like ?5 is named by its number; neither can be looked up
        // by key.
        if (!name || name[0] == '?')
            return misuse(fmt::format("Binding {} has no name, but you supplied a dictionary (which has only names).", i));
        // name still has its leading :, @ or $, which the keys of params lack.
        auto it = params.find(name + 1);
        if (it == params.end())
            return misuse(fmt::format("You did not supply a value for binding parameter {}.", name));
        if (Outcome o = bind_value(stmt, i, name, *it); !o.ok()) return o;
    }
    return {};
}

// Text and blobs both become JSON strings, so the caller cannot tell them apart. An empty blob
// comes as a null pointer, which gives an empty string.
json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return json(sqlite3_column_double(stmt, i));
        case SQLITE_NULL:
            return json(nullptr);
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            return json(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
        default: {
            // The text is fetched before its byte count: the fetch may convert the value, and the
            // count must be that of the converted text.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return json(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
    }
}

enum class RowForm { Records, Positional };

// What execute is to run. sql, params and rows are borrowed and must stay alive during the call.
struct Query {
    std::string_view sql;
    const json* params = nullptr;
    json* rows = nullptr;  // result rows are appended here when given
    RowForm form = RowForm::Records;
    bool fetchone = false;
};

// Runs one statement: opens a transaction first for a write when none is
// open, binds the parameters, steps through all rows (the first only with
// fetchone).
Outcome execute(sqlite3* db, const Query& q) {
    if (!db) return misuse(CLOSED);
    // A reason left from an earlier call would hide SQLite's own message in sqlite_error.
    refusal.clear();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, q.sql.data(), static_cast<int>(q.sql.size()), &raw, &tail);
    // Owns the statement from here on, so the returns below finalize it; one left open would keep
    // sqlite3_close from succeeding.
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    // tail points behind the first statement: "SELECT 1; -- done" passes, "SELECT 1; SELECT 2"
    // does not. The check comes before the first step, so nothing has run yet.
    if (!skip_blank(std::string_view(tail, q.sql.data() + q.sql.size() - tail)).empty())
        return misuse("You can only execute one statement at a time.");
    if (!stmt) return {};  // nothing but blanks and comments

    // Autocommit is on exactly while no transaction is open, so the first write begins one and
    // later writes join it.
    if (opens_transaction(q.sql, stmt.get()) && sqlite3_get_autocommit(db)) {
        rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return sqlite_error(db, rc);
    }
    if (Outcome o = bind_params(stmt.get(), q.params); !o.ok()) return o;

    for (;;) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return sqlite_error(db, rc);
        // Rows that nobody asked for are stepped over, so the statement still runs to its end.
        if (!q.rows) continue;
        int columns = sqlite3_column_count(stmt.get());
        json row = q.form == RowForm::Records ? json::object() : json::array();
        for (int i = 0; i < columns; ++i) {
            // Among records a column name that occurs twice has one key, which holds the later
            // value; the positional form keeps both.
            if (q.form == RowForm::Records)
                row[sqlite3_column_name(stmt.get(), i)] = column_value(stmt.get(), i);
            else
                row.push_back(column_value(stmt.get(), i));
        }
        q.rows->push_back(std::move(row));
        // The rows not yet reached are given up when the statement is finalized.
        if (q.fetchone) break;
    }
    return {};
}

std::string query_error(std::string_view sql, const Outcome& o) {
    return fmt::format("Query failed: {}, Error: {}", sql, o.message);
}

// Adds the given values to the message; null is shown as an empty object.
std::string query_error(std::string_view sql, const Outcome& o, const json& data) {
    return fmt::format("Query failed: {}, Error: {}, Data: {}", sql, o.message,
                       txt::json2str(data.is_null() ? json::object() : data));
}

// A statement without values to bind whose only result is success.
Result<Done> run_plain(Connection& conn, const std::string& sql) {
    Outcome o = execute(conn.handle(), {.sql = sql});
    if (!o.ok()) return fail(query_error(sql, o));
    return ok();
}

// Quoting lets a name that starts with a digit or is a keyword, such as order, work as a table
// name. The reduction has removed any quote inside it.
std::string quoted(std::string_view table) { return "\"" + reduce_table_name(table) + "\""; }

// INSERT or REPLACE of one record.
std::pair<Outcome, std::string> write_row(Connection& conn, std::string_view verb, const json& row,
                                          std::string_view table) {
    // Columns and parameters are named from the same keys: {"name": "alpha", "size": 1} gives
    // (name,size) VALUES (:name,:size). Keys enter the SQL as they are, so they must be plain
    // identifiers. A row without keys gives empty lists, which SQLite reports as a syntax error.
    std::string columns, values;
    if (row.is_object()) {
        for (const auto& [key, value] : row.items()) {
            if (!columns.empty()) {
                columns += ',';
                values += ',';
            }
            columns += key;
            values += ':';
            values += key;
        }
    }
    std::string sql = fmt::format("{} INTO {} ({}) VALUES ({});", verb, quoted(table), columns, values);
    Outcome o = execute(conn.handle(), {.sql = sql, .params = &row});
    return {o, sql};
}

Result<Done> write_row_result(Connection& conn, std::string_view verb, const json& row, std::string_view table) {
    auto [o, sql] = write_row(conn, verb, row, table);
    if (!o.ok()) return fail(query_error(sql, o, row));
    return ok();
}

// An absolute name wins over dir, and a slash at the end of dir is not doubled: "/tmp" and "/tmp/"
// both give "/tmp/a.db" for "a.db".
std::string join_path(const std::string& dir, const std::string& name) {
    if (name.starts_with('/') || dir.empty()) return name;
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The path with the directories leading to it resolved, so that only a
// symbolic link at the file's own name stops SQLite from opening it.
std::string resolve_dirs(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare name lies in the current directory, and for "/x.db" the part before the slash would
    // be empty, so the root is named outright. Where /var/run is a link to /run, "/var/run/x.db"
    // becomes "/run/x.db".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), std::free);
    // A directory that cannot be resolved leaves the path as given, for the open to deal with.
    if (!real) return path;
    return join_path(real.get(), name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections

Connection::~Connection() { close(); }

// Closes the handle held so far, then takes the other's and leaves null there, so that one handle
// has one owner. The self check keeps a self-move from closing the live handle.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// A second call finds db_ null and reports success. False means that SQLite refused the plain
// close; db_ is null afterwards in either case.
bool Connection::close() {
    if (!db_) return true;
    // Without commit() an open transaction is rolled back here.
    int rc = sqlite3_close(db_);
    // A refused sqlite3_close leaves the connection open, while sqlite3_close_v2 frees it once its
    // last statement is gone.
    if (rc != SQLITE_OK) {
        // A statement still open cannot be: every one is finalized where it
        // ran. Hand the rest to SQLite so nothing stays behind.
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
    return rc == SQLITE_OK;
}

// Keeps ASCII letters, digits and underscores, whatever the locale: "/tmp/in.csv" becomes
// tmpincsv. Different names can meet in one, as a-b and ab do, and a name with none of these
// characters becomes empty.
std::string reduce_table_name(std::string_view table) {
    std::string out;
    for (char c : table)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
    return out;
}

std::string sha1sum(std::string_view text) { return sha1::hexdigest(text); }

Result<Connection> connect(const std::string& path, const std::string& filename,
                           std::chrono::milliseconds lock_wait) {
    std::string full = join_path(path.empty() ? disk::get_tmpdir() : path, filename);
    auto failed = [&](std::string_view reason) {
        return fail(fmt::format("Connecting to DB {} failed, Error: {}", full, reason));
    };
    // c_str() would end at the zero byte, and a shorter path than the one given would be opened.
    if (full.find('\0') != std::string::npos) return failed("embedded null character in path");

    const char* vfs = private_vfs();
    if (!vfs) return failed("no SQLite file system layer to open guarded files with");
    // sqlite3_open_v2 is called here without execute, so an old reason has to be cleared here too.
    refusal.clear();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(resolve_dirs(full).c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, vfs);
    // SQLite can hand out a handle even when the open fails; owning it first means the returns
    // below close it.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        // The guard's reason comes first, then the handle's message; without a handle, as when
        // memory runs out, only the text for the code is left.
        std::string reason = !refusal.empty() ? refusal : raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return failed(reason);
    }
    // Set before the first statement, so that the reading below already waits for a lock.
    set_lock_wait(conn, lock_wait);
    // With this off, views and triggers stored in the file cannot use functions or virtual tables
    // that are not marked as harmless.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Reading the header now (and rolling back a hot journal, through the
    // guard) makes a file that cannot serve fail here, with its name.
    Outcome o = execute(raw, {.sql = "SELECT count(*) FROM sqlite_schema;"});
    if (!o.ok()) {
        if (!refusal.empty()) return failed(refusal);
        // The low byte is the primary code, so extended codes fall into the same cases.
        switch (o.code & 0xff) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return failed(fmt::format("{} is locked by another process", full));
            case SQLITE_NOTADB: return failed(fmt::format("{} is not a database", full));
            default: return failed(fmt::format("{}: {}", full, o.message));
        }
    }
    return ok(std::move(conn));
}

void set_lock_wait(Connection& conn, std::chrono::milliseconds lock_wait) {
    // SQLite takes an int of milliseconds: a negative wait becomes 0, which means no waiting, and
    // one beyond INT_MAX is held at that. A closed connection is left alone.
    if (conn) sqlite3_busy_timeout(conn.handle(), static_cast<int>(std::clamp<long long>(lock_wait.count(), 0, INT_MAX)));
}

bool close(Connection& conn) { return conn.close(); }

// Gives the code of the latest SQLite call on the connection, so it has to be asked for right
// after the failure. A closed connection gives SQLITE_MISUSE.
int error_code(const Connection& conn) { return conn.handle() ? sqlite3_extended_errcode(conn.handle()) : SQLITE_MISUSE; }

Result<Done> commit(Connection& conn) {
    sqlite3* db = conn.handle();
    if (!db) return fail(std::string("Error: ") + CLOSED);
    // With no transaction open, COMMIT would be an error; here it counts as success.
    if (sqlite3_get_autocommit(db)) return ok();
    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(std::string("Error: ") + sqlite3_errmsg(db));
    return ok();
}

// ---------------------------------------------------------------------------
// Tables, rows and queries

Result<Done> create_table(Connection& conn, std::string_view definition, std::string_view table,
                          bool drop_table_first) {
    // Without the drop, IF NOT EXISTS leaves an existing table with its old columns and rows and
    // still reports success.
    if (drop_table_first) {
        auto dropped = drop_table(conn, table);
        if (!dropped.ok) return dropped;
    }
    return run_plain(conn, fmt::format("CREATE TABLE IF NOT EXISTS {} ({});", quoted(table), definition));
}

Result<Done> drop_table(Connection& conn, std::string_view table) {
    return run_plain(conn, fmt::format("DROP TABLE IF EXISTS {};", quoted(table)));
}

Result<Done> create_index(Connection& conn, std::string_view columns, std::string_view table, bool unique) {
    // The name follows from the reduced table name and the column text, so a repeated call meets
    // its own index and changes nothing. The text counts as written: "a,b" and "a, b" give two
    // indexes. The letters in front let the hex digits stand as a name without quotes.
    std::string name = "idx_" + sha1sum(reduce_table_name(table) + std::string(columns));
    return run_plain(conn, fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({});", unique ? "UNIQUE " : "",
                                       name, quoted(table), columns));
}

Result<Done> insert(Connection& conn, const json& row, std::string_view table) {
    return write_row_result(conn, "INSERT", row, table);
}

// REPLACE deletes rows that clash with the new one on a primary or unique key and then inserts it.
Result<Done> replace(Connection& conn, const json& row, std::string_view table) {
    return write_row_result(conn, "REPLACE", row, table);
}

Result<long long> delete_(Connection& conn, std::string_view sql, const json& params) {
    Outcome o = execute(conn.handle(), {.sql = sql, .params = &params});
    if (!o.ok()) return fail(query_error(sql, o, params));
    // Counts the rows of the last finished INSERT, UPDATE or DELETE on the connection, so sql must
    // be one of these for the number to belong to this call.
    return ok(static_cast<long long>(sqlite3_changes64(conn.handle())));
}

// Without fetchone the result is an array of rows. With it, the result is the first row itself,
// or, when there is none, an empty array for records and null for the positional form.
Result<json> select(Connection& conn, std::string_view sql, const json& params, bool fetchone, bool as_dict) {
    json rows = json::array();
    Outcome o = execute(conn.handle(), {.sql = sql,
                                        .params = &params,
                                        .rows = &rows,
                                        .form = as_dict ? RowForm::Records : RowForm::Positional,
                                        .fetchone = fetchone});
    if (!o.ok()) return fail(query_error(sql, o, params));
    if (!fetchone) return ok(std::move(rows));
    if (rows.empty()) return ok(as_dict ? json::array() : json(nullptr));
    return ok(std::move(rows[0]));
}

// Keeps the max rows with the highest rowids: for rowids 1 to 5 and max 3 the order is 5, 4, 3, 2,
// 1, the offset passes over 5, 4 and 3, and 2 and 1 are deleted. OFFSET needs a LIMIT before it,
// and -1 means no limit. A max of 0 empties the table. The change waits for commit.
Result<Done> cut(Connection& conn, std::string_view table, long long max) {
    std::string name = reduce_table_name(table);
    std::string sql = fmt::format(
        "DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} ORDER BY rowid DESC LIMIT -1 OFFSET :_max);", name);
    json params = {{"_max", max}};
    Outcome o = execute(conn.handle(), {.sql = sql, .params = &params});
    if (!o.ok()) return fail(query_error(sql, o));
    return ok();
}

// Trims like cut but spares the newest per_key rows of each listed value. With max 2, per_key 1,
// the key a and rows 1:a, 2:a, 3:b, 4:b, 5:b, the rows 3, 2 and 1 are beyond max; 2 is the newest
// a and stays, so 1 and 3 go.
Result<Done> cut_per_key(Connection& conn, std::string_view table, long long max,
                         std::string_view column, const std::vector<std::string>& keys,
                         long long per_key) {
    json params = {{"_max", max}, {"_per_key", per_key}};
    std::string listed;
    // Keys are bound as _key0, _key1 and so on, so their text needs no quoting, while column
    // enters the SQL as it is. Without keys the list is (), which SQLite takes as matching
    // nothing, and the call then works like cut.
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string param = fmt::format("_key{}", i);
        listed += fmt::format("{}:{}", i ? ", " : "", param);
        params[param] = keys[i];
    }
    std::string name = reduce_table_name(table);
    std::string sql = fmt::format(
        "DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} ORDER BY rowid DESC LIMIT -1 OFFSET :_max) "
        "AND rowid NOT IN (SELECT id FROM (SELECT rowid AS id, {1} IN ({2}) AS listed, "
        "row_number() OVER (PARTITION BY {1} ORDER BY rowid DESC) AS newest FROM {0}) "
        "WHERE listed AND newest <= :_per_key);",
        name, column, listed);
    Outcome o = execute(conn.handle(), {.sql = sql, .params = &params});
    if (!o.ok()) return fail(query_error(sql, o));
    return ok();
}

// Keeps the newest per_key rows of each value in column and deletes all rows of a text value that
// keep turns down. With per_key 2, a kept value with rowids 3, 7 and 9 loses only 3, which is
// numbered 3 counting from the newest.
Result<Done> cut_each(Connection& conn, std::string_view table, std::string_view column, long long per_key,
                      const std::function<bool(const std::string&)>& keep) {
    const std::string name = reduce_table_name(table);
    // The values are read out in full first, so no statement is open while keep is called.
    // DISTINCT means that keep sees a value once, however many rows hold it.
    auto values = select(conn, fmt::format("SELECT DISTINCT {} FROM {};", column, name), {}, false, false);
    if (!values.ok) return fail(std::move(values.error));
    json params = {{"_per_key", per_key}};
    std::string gone;
    for (const auto& row : values.value) {
        const json& value = row.at(0);
        // Numbers and nulls are not put to keep; only the per_key limit applies to them.
        if (!value.is_string() || keep(value.get_ref<const std::string&>())) continue;
        // params starts with the one entry _per_key, so its size less 1 numbers the names from
        // _gone0 upwards.
        const std::string param = fmt::format("_gone{}", params.size() - 1);
        gone += fmt::format("{}:{}", gone.empty() ? "" : ", ", param);
        params[param] = value;
    }
    std::string sql = fmt::format(
        "DELETE FROM {0} WHERE rowid IN (SELECT id FROM (SELECT rowid AS id, row_number() OVER "
        "(PARTITION BY {1} ORDER BY rowid DESC) AS newest FROM {0}) WHERE newest > :_per_key)",
        name, column);
    // Added only when a value was turned down. The OR deletes all rows of such a value, the newest
    // included.
    if (!gone.empty()) sql += fmt::format(" OR {} IN ({})", column, gone);
    sql += ";";
    Outcome o = execute(conn.handle(), {.sql = sql, .params = &params});
    if (!o.ok()) return fail(query_error(sql, o));
    return ok();
}

}  // namespace lib::db_sqlite
