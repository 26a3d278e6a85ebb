// A tiny program for the state tests: uses the SQLite layer and the cache
// with their default paths, which depend on the TMPDIR a process starts with.
//   sqlite_worker connect-default
//   sqlite_worker cache-set KEY VALUE [EXPIRE]
//   sqlite_worker cache-get KEY
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "connect-default" && argc == 2) {
        auto conn = lib::db_sqlite::connect();
        if (!conn.ok) {
            std::fprintf(stderr, "%s\n", conn.error.c_str());
            return 1;
        }
        auto made = lib::db_sqlite::create_table(conn.value, "n INT");
        if (!made.ok) std::fprintf(stderr, "%s\n", made.error.c_str());
        return made.ok ? 0 : 1;
    }
    if (mode == "cache-set" && (argc == 4 || argc == 5)) {
        long long expire = argc == 5 ? std::atoll(argv[4]) : 0;
        std::puts(lib::cache::set(argv[2], argv[3], expire) ? "true" : "false");
        return 0;
    }
    if (mode == "cache-get" && argc == 3) {
        auto value = lib::cache::get(argv[2]);
        std::puts(value ? value->c_str() : "none");
        return 0;
    }
    std::fprintf(stderr, "usage: sqlite_worker connect-default | cache-set KEY VALUE [EXPIRE] | cache-get KEY\n");
    return 2;
}
