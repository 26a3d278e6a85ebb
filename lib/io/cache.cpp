#include "lib/io/cache.hpp"

#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::cache {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* TABLE = "cache";
constexpr const char* DEFINITION = "key TEXT NOT NULL, value TEXT NOT NULL, timestamp INT NOT NULL";

std::optional<db_sqlite::Connection> open(const std::string& path, const std::string& filename) {
    auto conn = db_sqlite::connect(path, filename, db_sqlite::Access::OwnerOnly);
    if (!conn.ok) return std::nullopt;
    return std::move(conn.value);
}

std::optional<long long> expiry_of(const json& entry) {
    auto it = entry.find("timestamp");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

}  // namespace

bool set(std::string_view key, const base::Value& value, long long expire, const std::string& path,
         const std::string& filename) {
    auto conn = open(path, filename);
    if (!conn) return false;
    json row = {{"key", key}, {"value", value.present() ? json(value.text()) : json(nullptr)}, {"timestamp", expire}};
    // Every failure closes the connection (its destructor), discarding the write.
    return db_sqlite::create_table(*conn, DEFINITION, TABLE).ok &&
           db_sqlite::create_index(*conn, "key", TABLE, true).ok && db_sqlite::replace(*conn, row, TABLE).ok &&
           db_sqlite::commit(*conn).ok;
}

std::optional<json> get_entry(std::string_view key, const std::string& path, const std::string& filename) {
    auto conn = open(path, filename);
    if (!conn) return std::nullopt;
    auto entry = db_sqlite::select(*conn, "SELECT key, value, timestamp FROM cache WHERE key = :key;",
                                   json{{"key", key}}, true);
    if (!entry.ok || !entry.value.is_object()) return std::nullopt;
    auto expiry = expiry_of(entry.value);
    if (!expiry) return std::nullopt;
    long long now = time::now();
    if (*expiry != 0 && *expiry <= now) {
        auto removed = db_sqlite::delete_(*conn, "DELETE FROM cache WHERE timestamp != 0 AND timestamp <= :now;",
                                          json{{"now", now}});
        if (removed.ok) (void)db_sqlite::commit(*conn);
        return std::nullopt;
    }
    return std::move(entry.value);
}

std::optional<std::string> get(std::string_view key, const std::string& path, const std::string& filename) {
    auto entry = get_entry(key, path, filename);
    if (!entry) return std::nullopt;
    const json& value = (*entry)["value"];
    if (value.is_string()) return value.get<std::string>();
    return txt::json2str(value);
}

}  // namespace lib::cache
