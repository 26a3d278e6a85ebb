// sqldb-engine-audit: storage engines a MySQL/MariaDB server has enabled but
// does not use, fragmented tables with the statements that would defragment
// them, and auto-increment counters near the largest unsigned 64-bit number.
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>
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

// Opens one connection and runs three independent checks over it, each of which returns its
// findings as finished text lines, or an empty string when it has none. The main function joins
// the three texts in a fixed order, and the state follows from the result alone: no text means OK,
// anything else a warning. Before the checks it reads innodb_file_per_table, which decides whether
// InnoDB tables take part in the fragmentation check. Database results pass through coe, which
// unwraps them.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Lists storage engines that a MySQL/MariaDB server has enabled but does not use, fragmented tables and "
    "auto-increment values near their limit.";

// Tables of the system schemas do not count as use of an engine. Views have a NULL engine and are
// left out as well.
constexpr const char* ENGINE_USE =
    "select ENGINE as engine,\n"
    "sum(DATA_LENGTH+INDEX_LENGTH) as size,\n"
    "count(ENGINE) as count,\n"
    "sum(DATA_LENGTH) as dsize,\n"
    "sum(INDEX_LENGTH) as isize\n"
    "from information_schema.tables\n"
    "where TABLE_SCHEMA NOT IN ('information_schema', 'performance_schema', 'mysql')\n"
    "and ENGINE is not null\n"
    "group by ENGINE\n"
    "order by ENGINE asc;";

// Schema and table come apart, so that names holding a full stop or a
// backtick are quoted correctly in the OPTIMIZE lines.
constexpr const char* FRAGMENTED =
    "select TABLE_SCHEMA as table_schema, TABLE_NAME as table_name,\n"
    "cast(DATA_FREE as signed) as data_free\n"
    "from information_schema.tables\n"
    "where TABLE_SCHEMA not in ('information_schema', 'performance_schema', 'mysql')\n"
    "and DATA_LENGTH/1024/1024 > 100\n"
    "and cast(DATA_FREE as signed)*100/(DATA_LENGTH+INDEX_LENGTH+cast(DATA_FREE as signed)) > 10\n"
    "and not ENGINE='MEMORY'";

// Collects the engines that own at least one user table, then reports those of three known engines
// that are enabled but not among them.
std::string unused_engines(db::Connection& conn) {
    const db::EngineMap engines = coe(db::get_engines(conn));
    std::set<std::string> used;
    (void)coe(db::each_row(conn, ENGINE_USE, {}, "the storage engines in use",
                           [&](nlohmann::ordered_json&& row) { used.insert(db::cell_text(row, "engine")); }));
    // Only the exact value "YES" counts as enabled; a missing key or another value keeps the
    // engine out of the report.
    const auto enabled = [&](const char* key) {
        const auto it = engines.find(key);
        return it != engines.end() && it->second == "YES";
    };
    std::string out;
    if (!used.contains("InnoDB") && enabled("have_innodb"))
        out += "* InnoDB is enabled but isn't being used. Add skip-innodb to MySQL configuration to disable InnoDB\n";
    if (!used.contains("BerkeleyDB") && enabled("have_bdb"))
        out += "* BDB is enabled but isn't being used. Add skip-bdb to MySQL configuration to disable BDB\n";
    if (!used.contains("ISAM") && enabled("have_isam"))
        out += "* MYISAM is enabled but isn't being used. Add skip-isam to MySQL configuration to disable ISAM "
               "(MySQL 4.1.0+)\n";
    return out;
}

// Lists user tables with more than 100 MiB of data whose free space is over 10 % of data, index
// and free space together. With 200 MiB of data and no index, 20 MiB free gives 2000/220 = 9.1 and
// is left out, while 25 MiB gives 2500/225 = 11.1 and is listed.
std::string fragmented(db::Connection& conn, const db::VarMap& vars) {
    // The base text has no closing semicolon, so that a further condition can be appended before
    // it is added.
    std::string sql = FRAGMENTED;
    const auto per_table = db::find_nonempty(vars, "innodb_file_per_table");
    // Without a file per table, InnoDB tables share one tablespace and DATA_FREE tells the free
    // space of that whole space, which would be reported again for each table. An unknown setting
    // is treated like OFF.
    if (!per_table || *per_table == "OFF") sql += "\nand not ENGINE=\"InnoDB\"";
    sql += ";";
    std::string lines;
    double total = 0;
    const auto count = coe(db::each_row(conn, sql, {}, "the fragmented tables", [&](nlohmann::ordered_json&& row) {
        const double free = db::cell_number(row, "data_free");
        total += free;
        lines += fmt::format("* OPTIMIZE TABLE {}.{}; -- can free {}\n",
                             db::quote_identifier(db::cell_text(row, "table_schema")),
                             db::quote_identifier(db::cell_text(row, "table_name")), lib::human::bytes2human(free));
    }));
    // An empty text tells main_ that there is nothing to report; a heading with a zero would turn
    // the state into a warning.
    if (count == 0) return {};
    return fmt::format("* {} fragmented {}\n", count, lib::txt::pluralize("table", static_cast<long long>(count))) +
           lines +
           fmt::format("* Total freed space after all OPTIMIZE TABLEs: {}\n", lib::human::bytes2human(total));
}

// A counter's value as an exact unsigned 64-bit number; none when it is not one.
std::optional<unsigned long long> counter(const std::string& text) {
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an empty text, a leading sign and a number beyond 64 bits as errors. For
    // "12.5" it succeeds but stops at the full stop, so the end has to be compared too.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string auto_increments(db::Connection& conn) {
    const auto max_row = coe(db::select(conn, "select ~0 as maxint;", {}, db::FETCHONE, "the largest number"));
    const auto maxint = counter(db::cell_text(max_row, "maxint"));
    // With a limit of zero no counter could lie below 75 % of it, and the percentage would divide
    // by zero.
    if (!maxint || *maxint == 0) throw std::runtime_error("the server gave no largest unsigned number");
    std::string out;
    for (const auto& schema_row : coe(db::select(conn, "show databases;", {}, "the list of databases"))) {
        const std::string schema = db::cell_text(schema_row, "Database");
        if (schema == "information_schema") continue;
        const auto judge = [&](nlohmann::ordered_json&& table) {
            // SHOW TABLE STATUS gives NULL for a table without an auto-increment column; a cell
            // that is no plain unsigned number is passed over.
            const auto value = counter(db::cell_text(table, "Auto_increment"));
            if (!value) return;
            // 75 % compared exactly: near the limit a double cannot tell the values apart.
            using wide = unsigned __int128;
            // Multiplying by 100 would overflow 64 bits for large counters, hence the 128-bit
            // type. 13835058055282163712 * 100 = 1383505805528216371200 reaches
            // 18446744073709551615 * 75 = 1383505805528216371125 and is reported; a counter one
            // lower gives 1383505805528216371100 and is not.
            if (wide{*value} * 100 < wide{*maxint} * 75) return;
            // The double only feeds the percentage shown, rounded to one decimal place; the
            // decision has been made above.
            const double pct = static_cast<double>(*value) / static_cast<double>(*maxint) * 100;
            out += fmt::format("* {}.{} has an autoincrement value near max capacity ({}%)\n", schema,
                               db::cell_text(table, "Name"), lib::base::num2str(lib::base::round1(pct)));
        };
        (void)coe(db::each_row(conn, "show table status from " + db::quote_identifier(schema) + ";", {},
                               fmt::format("the tables of schema \"{}\"", lib::txt::printable(schema)), judge));
    }
    return out;
}

void main_(int argc, char** argv) {
    const db::Options o = db::parse_args(argc, argv, DESCRIPTION, VERSION);
    db::Connection conn = db::open(o);
    const db::VarMap vars = coe(db::get_vars(conn, {"innodb_file_per_table"}));
    std::string lines = unused_engines(conn);
    lines += fragmented(conn, vars);
    lines += auto_increments(conn);
    // The connection is closed here because oao ends the run and nothing after it is reached; the
    // second oao call relies on that too.
    db::close(conn);
    if (lines.empty()) lib::base::oao("Everyhing is ok.", lib::base::STATE_OK, {}, o.ALWAYS_OK);
    lib::base::oao("There are warnings.\n\n" + lines, lib::base::STATE_WARN, {}, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
