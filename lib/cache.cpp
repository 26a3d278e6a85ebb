/*
 * Stores texts under keys, with an expiry time, in an SQLite table. open() prepares the table for
 * read() and write(), which work on the caller's connection and leave the commit to the caller.
 * set(), get() and get_entry() each open a connection, do one operation and commit it. All reading
 * goes through lookup(), which may delete expired rows, so even the getters have something to
 * commit.
 */
#include "lib/cache.hpp"

#include "lib/db_sqlite.hpp"
#include "lib/time.hpp"
#include "lib/txt.hpp"

namespace lib::cache {

using json = nlohmann::ordered_json;

namespace {

// The statements in lookup() spell this name out, so a change here must be made there too.
constexpr const char* TABLE = "cache";
// timestamp is the moment of expiry, not of writing; 0 means the entry does not expire.
constexpr const char* DEFINITION = "key TEXT NOT NULL, value TEXT NOT NULL, timestamp INT NOT NULL";

Result<db_sqlite::Connection> connect(const std::string& path, const std::string& filename) {
    return db_sqlite::connect(path, filename, db_sqlite::Access::OwnerOnly);
}

// Gives nothing when the timestamp is missing or no number, which lookup() treats as no entry. A
// fraction is cut off: 100.9 becomes 100.
std::optional<long long> expiry_of(const json& entry) {
    auto it = entry.find("timestamp");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// The live entry under the key; none when it is missing or expired. Meeting
// an expired entry deletes every expired one (pending until commit).
Result<std::optional<json>> lookup(db_sqlite::Connection& conn, std::string_view key) {
    auto entry = db_sqlite::select(conn, "SELECT key, value, timestamp FROM cache WHERE key = :key;",
                                   json{{"key", key}}, true);
    if (!entry.ok) return fail(std::move(entry.error));
    if (!entry.value.is_object()) return ok(std::optional<json>());
    auto expiry = expiry_of(entry.value);
    if (!expiry) return ok(std::optional<json>());
    long long now = time::now();
    // An entry is already expired in the second it names: at time 100, expiry 100 is gone and 101
    // is live. The DELETE repeats this condition, so the two must change together. Its result is
    // ignored because the entry counts as missing either way.
    if (*expiry != 0 && *expiry <= now) {
        (void)db_sqlite::delete_(conn, "DELETE FROM cache WHERE timestamp != 0 AND timestamp <= :now;",
                                 json{{"now", now}});
        return ok(std::optional<json>());
    }
    return ok(std::optional<json>(std::move(entry.value)));
}

}  // namespace

// The table has to exist before its index. On failure the connection is closed when conn goes out
// of scope, and the caller gets only the error.
Result<db_sqlite::Connection> open(const std::string& path, const std::string& filename) {
    auto conn = connect(path, filename);
    if (!conn.ok) return conn;
    auto created = db_sqlite::create_table(conn.value, DEFINITION, TABLE);
    if (!created.ok) return fail(std::move(created.error));
    auto indexed = db_sqlite::create_index(conn.value, "key", TABLE, true);
    if (!indexed.ok) return fail(std::move(indexed.error));
    return conn;
}

// An error and an absent entry stay distinct: the first is a failed Result, the second a good one
// holding an empty optional.
Result<std::optional<std::string>> read(db_sqlite::Connection& conn, std::string_view key) {
    auto entry = lookup(conn, key);
    if (!entry.ok) return fail(std::move(entry.error));
    if (!entry.value) return ok(std::optional<std::string>());
    const json& value = (*entry.value)["value"];
    // A value that did not come back as a string is returned as its JSON text.
    return ok(std::optional<std::string>(value.is_string() ? value.get<std::string>() : txt::json2str(value)));
}

// expire is a point in time, compared with time::now() on reading, not a lifetime in seconds.
Result<std::monostate> write(db_sqlite::Connection& conn, std::string_view key, const base::Value& value,
                             long long expire) {
    // An absent value goes in as JSON null, so it is not confused with an empty text.
    json row = {{"key", key}, {"value", value.present() ? json(value.text()) : json(nullptr)}, {"timestamp", expire}};
    auto replaced = db_sqlite::replace(conn, row, TABLE);
    if (!replaced.ok) return fail(std::move(replaced.error));
    return ok(std::monostate{});
}

bool set(std::string_view key, const base::Value& value, long long expire, const std::string& path,
         const std::string& filename) {
    // Uses open() rather than connect(), so the first write also creates the table.
    auto conn = open(path, filename);
    // Every failure closes the connection (its destructor), discarding the write.
    return conn.ok && write(conn.value, key, value, expire).ok && db_sqlite::commit(conn.value).ok;
}

// Returns the whole row with key, value and timestamp. Failures and missing entries both give an
// empty optional.
std::optional<json> get_entry(std::string_view key, const std::string& path, const std::string& filename) {
    auto conn = connect(path, filename);
    if (!conn.ok) return std::nullopt;
    auto entry = lookup(conn.value, key);
    (void)db_sqlite::commit(conn.value);
    if (!entry.ok) return std::nullopt;
    return std::move(entry.value);
}

// Like get_entry(), but gives just the value as text.
std::optional<std::string> get(std::string_view key, const std::string& path, const std::string& filename) {
    auto conn = connect(path, filename);
    if (!conn.ok) return std::nullopt;
    auto value = read(conn.value, key);
    (void)db_sqlite::commit(conn.value);
    if (!value.ok) return std::nullopt;
    return std::move(value.value);
}

}  // namespace lib::cache
