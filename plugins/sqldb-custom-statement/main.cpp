// sqldb-custom-statement: runs up to two statements of the administrator's
// own against a MySQL/MariaDB server, one judged against the warning range,
// one against the critical range, and shows their results as tables. A
// single value is judged as it is, any other result by its number of rows.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/db_mysql.hpp"

namespace {

namespace db = lib::db_mysql;
using lib::base::Value;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Runs up to two statements against a MySQL/MariaDB server and checks a single value they return, or "
    "their number of rows, against Nagios ranges.";

constexpr std::size_t SHOWN = 5;  // rows shown from each end of a long result

// Each query belongs to the range of the same level: the warning query is never compared with
// --critical, nor the critical query with --warning.
struct Options : db::Options {
    std::optional<std::string> CRIT;
    std::optional<std::string> CRITICAL_QUERY;
    std::optional<std::string> WARN;
    std::optional<std::string> WARNING_QUERY;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    db::add_options(parser, o);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the CRIT threshold as a Nagios range for the value of --critical-query. Default: %(default)s",
                  lib::args::OPT_RANGE);
    parser.option({"--critical-query"}, &o.CRITICAL_QUERY,
                  "The statement whose value is judged against --critical. Default: %(default)s");
    parser.option({"-w", "--warning"}, &o.WARN,
                  "Set the WARN threshold as a Nagios range for the value of --warning-query. Default: %(default)s",
                  lib::args::OPT_RANGE);
    parser.option({"--warning-query"}, &o.WARNING_QUERY,
                  "The statement whose value is judged against --warning. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

// The defaults describe a query that was not given or returned no rows: OK, value 0 and no table.
struct Outcome {
    int state = lib::base::STATE_OK;
    Value value = 0;
    db::Rows rows;
    bool cut = false;
};

// The single cell of a one-by-one result as a number: shown as the server
// returned it ("7.50" stays so, an unsigned BIGINT keeps its 64 bits) and
// compared as a number (a text that reads as one counts); anything else
// ends the run.
Value cell_value(const nlohmann::ordered_json& cell, std::string_view kind) {
    // Has to come before the signed check, because is_number_integer is also true for unsigned
    // numbers and a value above the signed range would then be read wrongly.
    if (cell.is_number_unsigned()) return Value(cell.get<unsigned long long>());
    if (cell.is_number_integer()) return Value(cell.get<long long>());
    if (cell.is_number()) return Value(cell.get<double>());
    if (cell.is_string()) {
        Value v(cell.get<std::string>());
        try {
            (void)v.to_double();
            // The conversion above only tests the text. The Value still holds the string, so
            // "7.50" is printed with its trailing zero.
            return v;
        } catch (const std::invalid_argument&) {
        }
    }
    throw std::runtime_error(fmt::format("the {} query returned a single value that is not a number: {}", kind,
                                         lib::txt::printable(cell.is_null() ? std::string("NULL") : cell.dump())));
}

Outcome get_state_and_value(db::Connection& conn, const std::optional<std::string>& sql,
                            const std::optional<std::string>& range, bool critical) {
    Outcome out;
    // Returns the OK defaults for a missing or empty query, so main_ can call this for both
    // queries without asking first.
    if (!sql || sql->empty()) return out;
    // Only the rows shown are kept: the first SHOWN and, in a ring, the last.
    std::vector<nlohmann::ordered_json> last;
    std::size_t seen = 0;
    // Takes the rows one by one, so a large result never needs more than 2 * SHOWN of them in
    // memory. Rows 1 to 5 go to out.rows and rows 6 to 10 fill the ring. From then on each row
    // overwrites the oldest one: row 11 goes to slot 0, row 12 to slot 1.
    const auto keep = [&](nlohmann::ordered_json&& row) {
        if (out.rows.size() < SHOWN)
            out.rows.push_back(std::move(row));
        else if (last.size() < SHOWN)
            last.push_back(std::move(row));
        else
            last[(seen - 2 * SHOWN) % SHOWN] = std::move(row);
        ++seen;
    };
    const std::size_t count =
        lib::base::coe(db::each_row(conn, *sql, {}, critical ? "the critical query" : "the warning query", keep));
    // An empty result is not compared with the range; it stays OK with the value 0.
    if (count == 0) return out;
    // One row with one column is judged by its content. One row with several columns counts as a
    // number of rows, so its value is 1.
    if (count == 1 && out.rows.front().size() == 1) {
        out.value = cell_value(out.rows.front().begin().value(), critical ? "critical" : "warning");
    } else {
        out.value = static_cast<long long>(count);
        // The ring's oldest row comes first.
        const std::size_t oldest = count > 2 * SHOWN ? (count - 2 * SHOWN) % SHOWN : 0;
        for (std::size_t i = 0; i < last.size(); ++i) out.rows.push_back(std::move(last[(oldest + i) % last.size()]));
        // Exactly 10 rows are still complete, so only an eleventh marks the table as cut.
        out.cut = count > 2 * SHOWN;
    }
    const Value threshold = range ? Value(*range) : Value();
    // Passes an empty Value for the other level, so each query is judged against its own threshold
    // only.
    out.state = critical ? lib::base::get_state(out.value, Value(), threshold, "range")
                         : lib::base::get_state(out.value, threshold, Value(), "range");
    return out;
}

std::string summary(const Outcome& o, std::string_view kind, const std::string& sql) {
    return fmt::format("{} {} from {} query `{}`{}", o.value.text(),
                       lib::txt::pluralize("result", o.value.to_double()), kind, sql,
                       lib::base::state2str(o.state, true, " "));
}

std::string table(Outcome& o) {
    std::string out;
    // The message spells out the 5, so it has to be changed together with SHOWN.
    if (o.cut) out += "\nAttention: Table below is truncated, showing the 5 first and the 5 last items.\n";
    if (!o.rows.empty()) {
        std::vector<std::string> keys;
        // The column names come from the first row, in the order the row holds them, and serve
        // both as keys and as headings.
        for (const auto& item : o.rows.front().items()) keys.push_back(item.key());
        out += "\n" + lib::base::get_table(o.rows, keys, keys);
    }
    return out;
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    // An empty string counts as no query, just as in get_state_and_value; the two tests have to
    // agree, or the message would report a query that never ran.
    const bool has_warn = o.WARNING_QUERY && !o.WARNING_QUERY->empty();
    const bool has_crit = o.CRITICAL_QUERY && !o.CRITICAL_QUERY->empty();
    if (!has_warn && !has_crit) lib::base::cu("Nothing to check, no queries provided.");

    db::Connection conn = db::open(o);
    // Both queries run one after the other on the same connection, which is closed before the
    // output is built.
    Outcome warn = get_state_and_value(conn, o.WARNING_QUERY, o.WARN, false);
    Outcome crit = get_state_and_value(conn, o.CRITICAL_QUERY, o.CRIT, true);
    const int state = lib::base::get_worst(warn.state, crit.state);
    db::close(conn);

    std::string msg;
    if (has_warn) msg += summary(warn, "warning", *o.WARNING_QUERY);
    if (has_warn && has_crit) msg += " and ";
    if (has_crit) msg += summary(crit, "critical", *o.CRITICAL_QUERY);
    msg += "\n";
    msg += table(warn);
    msg += table(crit);
    // Both labels are written even if only one query was given; the other one then reports 0.
    const std::string perfdata =
        lib::base::get_perfdata("cnt_warn", warn.value) + lib::base::get_perfdata("cnt_crit", crit.value);
    lib::base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
