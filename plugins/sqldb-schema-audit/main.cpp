// sqldb-schema-audit: per schema of a MySQL/MariaDB server, index size above
// data size, and mixed storage engines, table collations, column character
// sets and column collations.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::coe;

// Lists the schemas first, then runs audit on each over one connection. Each audit appends an
// entry to the Findings list of every problem it sees, so the lists hold schemas in the order the
// server returned them. After the connection is closed, main_ turns each nonempty list into one
// output line. One line is enough for a warning; there is no critical state.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Lists schemas of a MySQL/MariaDB server whose indexes are larger than their data or that mix storage "
    "engines, collations or character sets.";

constexpr const char* SCHEMAS =
    "select SCHEMA_NAME as schema_name from information_schema.schemata "
    "where SCHEMA_NAME not in (\"mysql\", \"information_schema\", \"performance_schema\", \"sys\");";
// The group by matters for a schema without tables: it then yields no row, where a bare aggregate
// would yield one. count(distinct) skips NULL, so views, which have neither engine nor collation,
// add nothing to those counts.
constexpr const char* SUMMARY =
    "select TABLE_SCHEMA as TABLE_SCHEMA, sum(TABLE_ROWS) as sum_rows, sum(DATA_LENGTH) as sum_data, "
    "sum(INDEX_LENGTH) as sum_index, sum(DATA_LENGTH+INDEX_LENGTH) as sum_data_index, "
    "count(distinct ENGINE) as cnt_storengines, count(TABLE_NAME) as cnt_tables, "
    "count(distinct TABLE_COLLATION) as cnt_collations, count(distinct ENGINE) as cnt_tableengines "
    "from information_schema.tables where TABLE_SCHEMA = %s group by TABLE_SCHEMA order by TABLE_SCHEMA;";
// Columns that are not text have a NULL character set. Leaving them out keeps NULL from arriving
// as a distinct row, which would make a schema with one character set and an integer column count
// as 2.
constexpr const char* CHARSETS =
    "select distinct CHARACTER_SET_NAME as name from information_schema.COLUMNS "
    "where TABLE_SCHEMA = %s and CHARACTER_SET_NAME is not null;";
constexpr const char* COLLATIONS =
    "select distinct COLLATION_NAME as name from information_schema.COLUMNS "
    "where TABLE_SCHEMA = %s and COLLATION_NAME is not null;";

constexpr double TEN_MIB = 10485760;

// Each string is a list of entries that end in a comma and a space, such as "qmp_mixed (2x), ".
// main_ relies on that ending when it cuts the last two characters.
struct Findings {
    std::string index, storengines, collations, tableengines, charsets, col_collations;
};

// The number of rows of a statement about the schema, which are not kept.
std::size_t count_rows(db::Connection& conn, const char* sql, const db::Params& param, const std::string& what) {
    // The callback drops each row; only the number that each_row returns is used.
    return coe(db::each_row(conn, sql, param, what, [](nlohmann::ordered_json&&) {}));
}

// The raw name goes to the statements as a parameter and is never pasted into SQL; the printable
// form serves only the descriptions passed along with them.
void audit(db::Connection& conn, const std::string& schema, Findings& f) {
    const db::Params param = {schema};
    const std::string shown = lib::txt::printable(schema);
    const auto row =
        coe(db::select(conn, SUMMARY, param, db::FETCHONE, fmt::format("the summary of schema \"{}\"", shown)));
    // No row means the schema has no tables, so there are no columns to look at either and the two
    // later statements are skipped.
    if (!row.is_object()) return;
    const std::string s = db::cell_text(row, "TABLE_SCHEMA");
    // For a schema of views only the sums are NULL. Their empty text is caught here, before the
    // sizes are read as numbers.
    if (!db::cell_text(row, "sum_data").empty() && !db::cell_text(row, "sum_index").empty()) {
        const double d = db::cell_number(row, "sum_data"), i = db::cell_number(row, "sum_index");
        // As the data must also be smaller than the index, it is the index that has to pass 10
        // MiB. 10.7 MiB of index over 2.5 MiB of data is listed, while 9 MiB over 2 MiB or two
        // equal sizes are not.
        if ((d > TEN_MIB || i > TEN_MIB) && d < i)
            f.index += fmt::format("{} ({} / {}), ", s, lib::human::bytes2human(i), lib::human::bytes2human(d));
    }
    const auto count = [&](const char* key) { return static_cast<long long>(db::cell_number(row, key)); };
    // This test is "not 1" rather than "above 1", so a schema of views is listed as (0x). A schema
    // with two engines lands both here and in tableengines, which asks for more than 1.
    if (count("cnt_storengines") != 1) f.storengines += fmt::format("{} ({}x), ", s, count("cnt_storengines"));
    if (count("cnt_collations") > 1) f.collations += fmt::format("{} ({}x), ", s, count("cnt_collations"));
    if (count("cnt_tableengines") > 1) f.tableengines += fmt::format("{} ({}x), ", s, count("cnt_tableengines"));
    const auto charsets =
        count_rows(conn, CHARSETS, param, fmt::format("the character sets of schema \"{}\"", shown));
    if (charsets > 1) f.charsets += fmt::format("{} ({}x), ", s, charsets);
    const auto collations =
        count_rows(conn, COLLATIONS, param, fmt::format("the column collations of schema \"{}\"", shown));
    if (collations > 1) f.col_collations += fmt::format("{} ({}x), ", s, collations);
}

void main_(int argc, char** argv) {
    const db::Options o = db::parse_args(argc, argv, DESCRIPTION, VERSION);
    db::Connection conn = db::open(o);
    Findings f;
    for (const auto& row : coe(db::select(conn, SCHEMAS, {}, "the list of schemas")))
        audit(conn, db::cell_text(row, "schema_name"), f);
    db::close(conn);

    std::string lines;
    const auto add = [&](const char* text, const std::string& list) {
        // The list is not empty and ends in ", ", so the subtraction cannot wrap around. The
        // format is a parameter, unknown at compile time, hence fmt::runtime.
        if (!list.empty()) lines += fmt::format(fmt::runtime(text), list.substr(0, list.size() - 2));
    };
    add("* Index size is larger than data size: {}\n", f.index);
    add("* Multi storage engines (use one storage engine for all tables): {}\n", f.storengines);
    add("* Multi collations (use one collation for all tables): {}\n", f.collations);
    add("* Multi table engines (use one engine for all tables): {}\n", f.tableengines);
    add("* Multi charsets for text-like cols (use one charset for all cols if possible): {}\n", f.charsets);
    add("* Multi collations for text-like cols (use one charset for all cols if possible): {}\n", f.col_collations);
    // The code counts on oao not returning, or the warning below would follow. test.cpp compares
    // this text letter by letter, so the two must change together.
    if (lines.empty()) lib::base::oao("Everyhing is ok.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    lib::base::oao("There are warnings.\n\n" + lines, lib::base::STATE_WARN, {}, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
