// A small key-value store with expiry, kept in an SQLite file in the
// temporary directory, through which runs hand values to later runs: login
// sessions of appliance APIs, answers shared by sibling plugins for a minute,
// release lookups, previous counter readings, acknowledgement marks.
//
// It reports no errors: a cache that does not work behaves like an empty one
// (get() finds nothing, set() stores nothing) and the plugin fetches the
// value again. Locks held by other runs are waited for up to 5 seconds, or
// the time the caller gives: a cache that stays locked is a miss. Only
// get_or_make fails, when another run holds the lock until the caller's
// wait runs out.
//
// Entries live in the table "cache" (key TEXT unique, value TEXT, timestamp
// INT: the absolute expiry in epoch seconds, 0 for never). An entry expires
// from the second its timestamp is reached; an expiry beyond the range of
// epoch seconds counts as reached. Since login sessions stand in the file in
// the clear, it is guarded as every SQLite file is (see db_sqlite.hpp): a
// file that is not a regular file of this user, or that group or others may
// read or write, is not used at all; neither is one planted as a symbolic
// or a hard link.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core/numbers.hpp"
#include "lib/core/result.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::deadline {
class Wait;
}

namespace lib::cache {

inline constexpr const char* VERSION = "2023112901";

inline constexpr const char* DEFAULT_FILENAME = "quorvane-monitoring-plugins-cache.db";

// Stores the value under the key (replacing an entry of the same key) with
// its expiry (epoch seconds, 0: never). Numbers are stored in their text
// form; a value that is none is refused. path: the temporary directory when
// empty. False on any failure.
bool set(std::string_view key, const base::Value& value, long long expire = 0, const std::string& path = "",
         const std::string& filename = DEFAULT_FILENAME,
         std::chrono::milliseconds lock_wait = db_sqlite::LOCK_WAIT);

// The value stored under the key, as text; none when the key is missing or
// expired, or on any failure. Meeting an expired entry removes every expired
// entry of the file (never one with expiry 0).
[[nodiscard]] std::optional<std::string> get(std::string_view key, const std::string& path = "",
                                             const std::string& filename = DEFAULT_FILENAME,
                                             std::chrono::milliseconds lock_wait = db_sqlite::LOCK_WAIT);

// get() with as_dict: the whole entry as a record {key, value, timestamp}.
[[nodiscard]] std::optional<nlohmann::ordered_json> get_entry(
    std::string_view key, const std::string& path = "", const std::string& filename = DEFAULT_FILENAME,
    std::chrono::milliseconds lock_wait = db_sqlite::LOCK_WAIT);

// A value made for the cache and its expiry (epoch seconds, 0: never).
struct Made {
    std::string value;
    long long expire = 0;
};

// get(), and on a miss the value make() gives, which is stored with its
// expiry. make() runs while this run holds the file's write lock, so sibling
// runs that miss the same key at the same moment wait for it and then take
// its value instead of making their own: one request for all of them. No
// lock is waited for beyond `wait` (lib/cli/deadline.hpp): when its own limit
// passes before the value is had (another run still holds the lock), this
// fails with "Timed out waiting for another run to release the lock on
// <file>." and make() does not run; when the run's deadline comes first, the
// run ends there, naming the wait. When the cache does not work, make() runs
// all the same and nothing is stored; make() keeps to the wait itself.
// Whatever make() throws passes through, and nothing is stored then either.
[[nodiscard]] Result<std::string> get_or_make(std::string_view key, const std::function<Made()>& make,
                                              const deadline::Wait& wait, const std::string& path = "",
                                              const std::string& filename = DEFAULT_FILENAME);

// For runs that read and write several keys and must tell a missing value
// from a cache that does not work (to say so in their output): one
// connection, every failure an error text of lib::db_sqlite.

// Opens the cache file (same guards as set()), creating the file, its table
// and its index when missing.
[[nodiscard]] Result<db_sqlite::Connection> open(const std::string& path = "",
                                                 const std::string& filename = DEFAULT_FILENAME);
// The value under the key, as text; none when the key is missing or expired
// (expired entries are removed as get() does, with the next commit).
[[nodiscard]] Result<std::optional<std::string>> read(db_sqlite::Connection& conn, std::string_view key);
// read() for a number a run stored: the value cut to a whole number; none
// when the key is missing or expired, when the value is no finite number, or
// on any failure (a stored figure that cannot be had counts as never stored).
[[nodiscard]] std::optional<long long> read_number(db_sqlite::Connection& conn, std::string_view key);
// Stores the value as set() does; the write lasts only once
// db_sqlite::commit(conn) ends the transaction, so several keys change at once.
[[nodiscard]] Result<Done> write(db_sqlite::Connection& conn, std::string_view key, const base::Value& value,
                                 long long expire = 0);
// Removes the entry under the key (when there is one) with the next commit.
[[nodiscard]] Result<Done> remove(db_sqlite::Connection& conn, std::string_view key);

}  // namespace lib::cache
