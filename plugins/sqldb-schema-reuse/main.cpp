// sqldb-schema-reuse: table_definition_cache of a MySQL/MariaDB server against
// the number of tables.
#include <string_view>

#include <fmt/format.h>

#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;

// Describes the check as a constant RULE, which run_rule carries out: READS names what to fetch
// and judge turns the fetched values into a message, a state and perfdata. A cache smaller than
// the number of tables is a warning, an equal one is enough.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks MySQL/MariaDB table_definition_cache against the number of tables.";

constexpr std::string_view VARIABLES[] = {"table_definition_cache"};
constexpr db::Reads READS = {
    .variables = VARIABLES,
    .query = "select count(*) as cnt from information_schema.tables",
};

db::Verdict judge(const db::Reading& r) {
    const long long tables = db::need_int(r.row, "cnt");
    db::Verdict v;
    std::vector<db::Perf> perf;
    // A server that does not report the variable is judged ok, and its perfdata carries the table
    // count alone.
    if (const auto cache_text = db::find(r.vars, "table_definition_cache")) {
        const long long cache = db::need_int(r.vars, "table_definition_cache");
        // Autosizing has to be tested first: -1 is below any table count and would otherwise end
        // in the warning branch.
        if (cache == -1)
            v.message = fmt::format("table_definition_cache ({}) is in autosizing mode.", *cache_text);
        else if (cache < tables)
            v.message = fmt::format(
                "table_definition_cache ({}) is lower than number of tables ({}){}. "
                "Set table_definition_cache > {} or to -1 (autosizing if supported).",
                *cache_text, tables, v.warn(), tables);
        else
            v.message = fmt::format(
                "Everything is ok. table_definition_cache ({}) is upper than number of tables ({}).",
                *cache_text, tables);
        // The cache size goes out as the server reported it, so autosizing shows up as -1.
        perf.push_back({"sqldb_schema_reuse", *cache_text});
    } else {
        v.message = "Everything is ok.";
    }
    perf.push_back({"mysql_total_tables", tables});
    v.perfdata = db::perfdata(perf);
    return v;
}

constexpr db::Rule RULE = {DESCRIPTION, VERSION, READS, judge};

}  // namespace

int main(int argc, char** argv) { return db::run_rule(RULE, argc, argv); }
