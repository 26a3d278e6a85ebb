// REGEXP for SQL, in an object of its own: only programs that ask for it
// load PCRE2 through it.
#include <sqlite3.h>

#include <exception>
#include <memory>
#include <string>

#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::db_sqlite {

namespace {

// REGEXP(pattern, text): whether the pattern is found anywhere in the text.
// The compiled pattern stays with the statement while the pattern argument
// is constant.

void regexp_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text_of = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
    };
    try {
        std::unique_ptr<txt::Regex> fresh;
        auto* regex = static_cast<txt::Regex*>(sqlite3_get_auxdata(ctx, 0));
        if (!regex) {
            auto compiled = txt::compile_regex(text_of(argv[0]));
            if (!compiled.ok) {
                sqlite3_result_error(ctx, compiled.error.c_str(), -1);
                return;
            }
            fresh = std::make_unique<txt::Regex>(std::move(compiled.value));
            regex = fresh.get();
        }
        sqlite3_result_int(ctx, regex->found_in(text_of(argv[1])) ? 1 : 0);
        // SQLite may free the data at once, so this comes last.
        if (fresh)
            sqlite3_set_auxdata(ctx, 0, fresh.release(), [](void* p) { delete static_cast<txt::Regex*>(p); });
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

}  // namespace

Result<Done> add_regexp(Connection& conn) {
    sqlite3* db = conn.handle();
    if (!db) return fail("Error: Cannot operate on a closed database.");
    const int rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                              regexp_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(std::string("Error: ") + sqlite3_errmsg(db));
    return ok();
}

}  // namespace lib::db_sqlite
