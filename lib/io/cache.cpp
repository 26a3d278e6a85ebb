#include "lib/io/cache.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/io/disk.hpp"

namespace lib::cache {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* TABLE = "cache";
constexpr const char* DEFINITION = "key TEXT NOT NULL, value TEXT NOT NULL, timestamp INT NOT NULL";

// The connection, or none when the file cannot be used: what the functions
// that report no errors work with.
std::optional<db_sqlite::Connection> quiet_open(const std::string& path, const std::string& filename,
                                                std::chrono::milliseconds lock_wait) {
    auto conn = db_sqlite::connect(path, filename, lock_wait);
    if (!conn.ok) return std::nullopt;
    return std::move(conn.value);
}

// The entry's expiry; a float beyond the range of the epoch seconds counts
// as the earliest moment there is, so the entry is expired.
std::optional<long long> expiry_of(const json& entry) {
    auto it = entry.find("timestamp");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    if (!it->is_number_float()) return it->get<long long>();
    const double expiry = it->get<double>();
    if (!(expiry >= -9.2e18 && expiry <= 9.2e18)) return 1;
    return static_cast<long long>(expiry);
}

bool is_live(long long expiry, long long now) { return expiry == 0 || expiry > now; }

// Removes every expired entry; false when that fails. As a write, the first
// one of a transaction takes the file's write lock until commit or close.
bool remove_expired(db_sqlite::Connection& conn, long long now) {
    return db_sqlite::delete_(conn, "DELETE FROM cache WHERE timestamp != 0 AND timestamp <= :now;",
                              json{{"now", now}})
        .ok;
}

std::optional<json> find(db_sqlite::Connection& conn, std::string_view key) {
    auto entry = db_sqlite::select(conn, "SELECT key, value, timestamp FROM cache WHERE key = :key;",
                                   json{{"key", key}}, true);
    if (!entry.ok || !entry.value.is_object()) return std::nullopt;
    return std::move(entry.value);
}

std::string value_text(const json& entry) {
    const json& value = entry["value"];
    return value.is_string() ? value.get<std::string>() : txt::json2str(value);
}

// The value under the key unless it is missing or expired; reads only.
std::optional<std::string> live_value(db_sqlite::Connection& conn, std::string_view key) {
    auto entry = find(conn, key);
    if (!entry) return std::nullopt;
    auto expiry = expiry_of(*entry);
    if (!expiry || !is_live(*expiry, time::now())) return std::nullopt;
    return value_text(*entry);
}

// The time left of the wait, rounded up to whole milliseconds, so a lock
// wait that runs out ends no earlier than the wait.
std::chrono::milliseconds left(const deadline::Wait& wait) {
    const double rest = wait.left();
    if (!(rest > 0)) return {};
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(rest, 1e9) * 1000)));
}

// How long storing a made value may wait for the lock once the deadline is
// near or past.
constexpr std::chrono::milliseconds STORE_WAIT{500};

std::string file_of(const std::string& path, const std::string& filename) {
    const std::string& dir = path.empty() ? disk::get_tmpdir() : path;
    if (filename.starts_with('/') || dir.empty()) return filename;
    return dir.ends_with('/') ? dir + filename : dir + "/" + filename;
}

Result<Done> create(db_sqlite::Connection& conn) {
    auto created = db_sqlite::create_table(conn, DEFINITION, TABLE);
    if (!created.ok) return fail(std::move(created.error));
    auto indexed = db_sqlite::create_index(conn, "key", TABLE, true);
    if (!indexed.ok) return fail(std::move(indexed.error));
    return ok();
}

bool prepare(db_sqlite::Connection& conn) { return create(conn).ok; }

json row_of(std::string_view key, const base::Value& value, long long expire) {
    return {{"key", key}, {"value", value.present() ? json(value.text()) : json(nullptr)}, {"timestamp", expire}};
}

}  // namespace

bool set(std::string_view key, const base::Value& value, long long expire, const std::string& path,
         const std::string& filename, std::chrono::milliseconds lock_wait) {
    auto conn = quiet_open(path, filename, lock_wait);
    if (!conn) return false;
    // Every failure closes the connection (its destructor), discarding the write.
    return prepare(*conn) && db_sqlite::replace(*conn, row_of(key, value, expire), TABLE).ok &&
           db_sqlite::commit(*conn).ok;
}

std::optional<json> get_entry(std::string_view key, const std::string& path, const std::string& filename,
                              std::chrono::milliseconds lock_wait) {
    auto conn = quiet_open(path, filename, lock_wait);
    if (!conn) return std::nullopt;
    auto entry = find(*conn, key);
    if (!entry) return std::nullopt;
    auto expiry = expiry_of(*entry);
    if (!expiry) return std::nullopt;
    long long now = time::now();
    if (!is_live(*expiry, now)) {
        if (remove_expired(*conn, now)) (void)db_sqlite::commit(*conn);
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> get(std::string_view key, const std::string& path, const std::string& filename,
                               std::chrono::milliseconds lock_wait) {
    auto entry = get_entry(key, path, filename, lock_wait);
    if (!entry) return std::nullopt;
    return value_text(*entry);
}

Result<std::string> get_or_make(std::string_view key, const std::function<Made()>& make, const deadline::Wait& wait,
                                const std::string& path, const std::string& filename) {
    auto conn = quiet_open(path, filename, left(wait));
    if (conn)
        if (auto hit = live_value(*conn, key)) return ok(std::move(*hit));
    // The lock, then a second look: a sibling may have stored the value
    // since the first one.
    // Each statement waits for a lock anew, so each may wait only what is left.
    const auto in_time = [&] {
        db_sqlite::set_lock_wait(*conn, left(wait));
        return true;
    };
    const bool locked = conn && in_time() && prepare(*conn) && in_time() && remove_expired(*conn, time::now());
    if (locked)
        if (auto hit = live_value(*conn, key)) {
            (void)db_sqlite::commit(*conn);
            return ok(std::move(*hit));
        }
    if (!wait.time_left_or_end())
        return fail(fmt::format("Timed out waiting for another run to release the lock on {}.",
                                file_of(path, filename)));
    Made made = make();
    if (locked) {
        // A sibling's read of a moment may hold up the commit; the value it
        // took the whole budget to make is worth that moment.
        db_sqlite::set_lock_wait(*conn, std::max(left(wait), STORE_WAIT));
        if (db_sqlite::replace(*conn, row_of(key, made.value, made.expire), TABLE).ok)
            (void)db_sqlite::commit(*conn);
    }
    return ok(std::move(made.value));
}

Result<db_sqlite::Connection> open(const std::string& path, const std::string& filename) {
    auto conn = db_sqlite::connect(path, filename);
    if (!conn.ok) return conn;
    auto created = create(conn.value);
    if (!created.ok) return fail(std::move(created.error));
    return conn;
}

Result<std::optional<std::string>> read(db_sqlite::Connection& conn, std::string_view key) {
    auto entry = db_sqlite::select(conn, "SELECT key, value, timestamp FROM cache WHERE key = :key;",
                                   json{{"key", key}}, true);
    if (!entry.ok) return fail(std::move(entry.error));
    if (!entry.value.is_object()) return ok(std::optional<std::string>());
    auto expiry = expiry_of(entry.value);
    if (!expiry) return ok(std::optional<std::string>());
    long long now = time::now();
    if (!is_live(*expiry, now)) {
        (void)remove_expired(conn, now);
        return ok(std::optional<std::string>());
    }
    return ok(std::optional<std::string>(value_text(entry.value)));
}

std::optional<long long> read_number(db_sqlite::Connection& conn, std::string_view key) {
    auto cached = read(conn, key);
    if (!cached.ok || !cached.value) return std::nullopt;
    const std::string& text = *cached.value;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        std::fabs(value) >= 9.2e18)
        return std::nullopt;
    return static_cast<long long>(value);
}

Result<Done> write(db_sqlite::Connection& conn, std::string_view key, const base::Value& value, long long expire) {
    auto replaced = db_sqlite::replace(conn, row_of(key, value, expire), TABLE);
    if (!replaced.ok) return fail(std::move(replaced.error));
    return ok();
}

Result<Done> remove(db_sqlite::Connection& conn, std::string_view key) {
    auto removed = db_sqlite::delete_(conn, "DELETE FROM cache WHERE key = :key;", json{{"key", key}});
    if (!removed.ok) return fail(std::move(removed.error));
    return ok();
}

}  // namespace lib::cache
