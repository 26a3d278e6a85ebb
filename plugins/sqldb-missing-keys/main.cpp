// sqldb-missing-keys: base tables of a MySQL/MariaDB server without any index.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;

// Walks through the schemas of the server and their base tables, asks for the indexes of each
// table and collects the tables that have none. The names found by one query are the parameters of
// the next, so the run costs one query per schema and one per table. A single hit is enough for a
// warning that lists them all.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Lists the tables of a MySQL/MariaDB server that have no index at all.";

// The server's own schemas are left out. The aliases here and below fix the column names that
// cell_text looks up, whatever case the server uses for them.
constexpr const char* SCHEMAS =
    "select distinct TABLE_SCHEMA as table_schema from information_schema.tables where TABLE_SCHEMA not in "
    "(\"mysql\", \"information_schema\", \"performance_schema\", \"percona\", \"sys\");";
// The type filter keeps views out, which cannot have indexes of their own.
constexpr const char* TABLES =
    "select TABLE_NAME as table_name from information_schema.tables "
    "where TABLE_SCHEMA = %s and table_type = \"BASE TABLE\" order by TABLE_NAME;";
// The grouping matters: without it the aggregate would return one row even for a table without
// indexes, and the null test below would not hold.
constexpr const char* INDEXES =
    "select index_name as idxname, group_concat(column_name order by seq_in_index) as cols, "
    "index_type as type from information_schema.statistics "
    "where index_schema = %s and TABLE_NAME = %s group by index_name, index_type;";

void main_(int argc, char** argv) {
    const db::Options o = db::parse_args(argc, argv, DESCRIPTION, VERSION);
    db::Connection conn = db::open(o);
    std::vector<std::string> missing;
    for (const auto& schema_row : coe(db::select(conn, SCHEMAS, {}, "the list of schemas"))) {
        const std::string schema = db::cell_text(schema_row, "table_schema");
        // The printable form is for the description of the query; the query itself gets the name
        // unchanged.
        const std::string tables = fmt::format("the tables of schema \"{}\"", lib::txt::printable(schema));
        for (const auto& table_row : coe(db::select(conn, TABLES, {schema}, tables))) {
            const std::string table = db::cell_text(table_row, "table_name");
            // Whether there is any index is all that counts.
            const auto index = coe(db::select(conn, INDEXES, {schema, table}, db::FETCHONE,
                                              fmt::format("the indexes of table \"{}.{}\"", lib::txt::printable(schema),
                                                          lib::txt::printable(table))));
            // Null means that the query found no row, so not even a primary key exists.
            if (index.is_null()) missing.push_back(fmt::format("{}.{}", schema, table));
        }
    }
    db::close(conn);
    // Ends the run here when nothing was found; the warning below is reached with at least one
    // table in the list.
    if (missing.empty()) lib::base::oao("Everyhing is ok.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    lib::base::oao(fmt::format("Tables without indexes {}:\n* {}", lib::base::state2str(lib::base::STATE_WARN),
                               fmt::join(missing, "\n* ")),
                   lib::base::STATE_WARN, {}, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
