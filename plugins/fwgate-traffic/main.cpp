// fwgate-traffic: the traffic of every network interface of a FortiGate (or
// another FortiOS appliance) as bit rates over the last run and over the last
// COUNT runs, from the byte counters kept in a SQLite history per appliance;
// warns when an interface's link, speed or duplex mode differs from what it
// was when the interface was first seen.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/records.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/fortios.hpp"
#include "lib/frames/rates.hpp"
#include "lib/io/db_sqlite.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the traffic of every network interface of a FortiGate (or another appliance running FortiOS) "
    "over its REST API: the rx and tx rates since the last run and over the last --count runs (a history "
    "per appliance in a SQLite database in the temporary directory). Alerts when the rate over --count "
    "runs reaches a threshold, and warns when the link state, speed or duplex mode of an interface "
    "differs from the one recorded when it was first seen.";

constexpr long long DEFAULT_COUNT = 5;
// Both thresholds are in bits per second, while the counters and the performance data are in
// bytes. The code below converts between them by a factor of 8.
constexpr long long DEFAULT_WARN = 800000000;
constexpr long long DEFAULT_CRIT = 900000000;

constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-fwgate-traffic.db";
// The speed column is REAL, so a speed is read back as a floating-point number and shows up in
// messages as 1000.0.
constexpr const char* STATE_DEFINITION =
    "interface TEXT NOT NULL, link INT NOT NULL, speed REAL NOT NULL, duplex INT NOT NULL";
// These are the raw counters, not rates. Rates come later from the differences between the rows of
// one interface.
constexpr const char* PERFDATA_DEFINITION =
    "interface TEXT NOT NULL, tx_bytes INT NOT NULL, rx_bytes INT NOT NULL, timestamp INT NOT NULL";

using json = nlohmann::ordered_json;
namespace ap = lib::argparse;

// The long rate spans COUNT samples, so it needs two at least.
long long rate_count(std::string_view arg) {
    // The lower limit also keeps the table columns apart: they are keyed by "rx" and the count,
    // and a count of 1 would give the same key as the current rate, "rx1".
    const long long value = ap::to_int(arg);
    if (value < 2)
        throw ap::ArgumentTypeError(
            fmt::format("must be 2 or more (the number of samples the long rate spans), not '{}'", arg));
    return value;
}
constexpr ap::Type<long long> RATE_COUNT{"int", rate_count};

struct Options : lib::fortios::Options {
    long long COUNT = DEFAULT_COUNT;
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    ap::Parser parser(DESCRIPTION, VERSION);
    lib::fortios::add_options(parser, o);
    // The count has three uses further down: how many rows the history keeps, how many samples the
    // long rate covers, and the names of the long-rate columns.
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of samples the long rate spans, and the number of runs kept per interface "
                              "in the history (2 or more). Default: {}",
                              DEFAULT_COUNT),
                  RATE_COUNT);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the rx or tx rate over --count runs, in bits per "
                              "second. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the rx or tx rate over --count runs, in bits per "
                              "second. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// A member of the interface record under `key` in `results`. Interface
// names may hold dots, so the record is read directly, not by a path.
const json& member(const json& record, const std::string& key, const char* name) {
    // A null value counts as missing, just like an absent member. The returned reference points
    // into the record, so the parsed answer has to outlive it.
    auto it = record.find(name);
    if (it == record.end() || it->is_null())
        throw lib::jsonpath::Missing(
            fmt::format("missing \"results.{}.{}\" in the answer", lib::txt::printable(key), name));
    return *it;
}
const json& number(const json& record, const std::string& key, const char* name) {
    // This goes through member() first, so an absent counter is reported as Missing and only one
    // that is present with another type, such as the text "x", as WrongType.
    const json& value = member(record, key, name);
    if (!value.is_number())
        throw lib::jsonpath::WrongType(fmt::format("\"results.{}.{}\" is no number in the answer: {}",
                                                   lib::txt::printable(key), name,
                                                   lib::txt::printable(lib::txt::json2str(value))));
    return value;
}
// Link, speed and duplex as the state table stores them: true and false as 1 and 0.
json as_stored(const json& value) { return value.is_boolean() ? json(value.get<bool>() ? 1 : 0) : value; }

// The result is empty for OK and " ([WARNING])" for a warning, so callers append it without
// testing the state.
std::string marker(int state) { return lib::base::state2str(state, true, " (", ")"); }

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    namespace db_sqlite = lib::db_sqlite;
    using lib::base::coe;
    using lib::human::bits2human;
    const Options args = parse_args(argc, argv);

    const auto answer = fortios::get(args, "monitor/system/interface/select");
    // Interfaces come as an object keyed by interface. If "results" is anything else, such as an
    // empty list, the run ends here as UNKNOWN with a message that shows the value.
    const auto& interfaces = fortios::results_object(answer);
    // Nothing to measure, and no history to cut to nothing.
    if (interfaces.empty()) lib::base::cu("The appliance lists no interfaces.");

    // Tables per appliance, named so that no two --hostname values share them.
    const std::string appliance = lib::txt::identifier(args.HOSTNAME);
    // State and samples are kept in separate tables because they live differently: a state row is
    // written once per interface and kept, while the samples are cut back on every run.
    const std::string state_table = "state_" + appliance, perfdata_table = "perfdata_" + appliance;
    auto db = coe(db_sqlite::connect("", DB_FILENAME));
    coe(db_sqlite::create_table(db, STATE_DEFINITION, state_table));
    coe(db_sqlite::create_index(db, "interface", state_table, true));
    coe(db_sqlite::create_table(db, PERFDATA_DEFINITION, perfdata_table));

    // The clock is read once, so all samples of a run carry the same timestamp however long the
    // loop takes.
    const long long now = lib::time::now();
    // SQL parameters can stand for values but not for table names, so the table name is formatted
    // into the statement in quotes and only the interface is bound.
    const std::string recorded_sql = fmt::format("SELECT * FROM \"{}\" WHERE interface = :interface;", state_table);
    int state = lib::base::STATE_OK;
    std::string changes;
    for (const auto& [key, record] : interfaces.items()) {
        // The record's own name identifies the interface in both tables. The key is used only to
        // say in an error message which record is at fault.
        const std::string name = lib::txt::json2str(member(record, key, "name"));
        // The sample is added before the state is compared. A record further on that lacks a
        // member throws out of the loop, and the commit after it is then not reached.
        coe(db_sqlite::insert(db,
                              {{"interface", name},
                               {"tx_bytes", number(record, key, "tx_bytes")},
                               {"rx_bytes", number(record, key, "rx_bytes")},
                               {"timestamp", now}},
                              perfdata_table));

        const auto link = record.find("link");
        // The fields match the columns of the state table, so the object can be inserted as it
        // stands. A missing or null link is taken as 0, meaning down, whereas a missing speed or
        // duplex mode ends the run.
        const json current = {{"interface", name},
                              {"link", link == record.end() || link->is_null() ? json(0) : as_stored(*link)},
                              {"speed", as_stored(member(record, key, "speed"))},
                              {"duplex", as_stored(member(record, key, "duplex"))}};
        // The last argument asks for a single row, which comes as an object. Anything else means
        // that the interface has no recorded state yet.
        const json recorded = coe(db_sqlite::select(db, recorded_sql, {{"interface", name}}, true));
        if (recorded.is_object()) {
            // The first sighting stays recorded, so a change is reported on every run.
            for (const auto& [column, text] : {std::pair{"link", "Link state"}, std::pair{"speed", "Speed rate"},
                                               std::pair{"duplex", "Duplex mode"}}) {
                // JSON numbers compare by value, so a recorded 1000.0 equals a current 1000. A
                // boolean never equals a number, though, which is why as_stored() has turned true
                // into 1 beforehand.
                if (recorded.at(column) == current.at(column)) continue;
                changes += fmt::format("{} for {} changed from {} to {} (WARN). ", text, lib::txt::printable(name),
                                       lib::txt::printable(lib::txt::json2str(recorded.at(column))),
                                       lib::txt::printable(lib::txt::json2str(current.at(column))));
                // get_worst only ever raises the state, so a later interface without changes
                // cannot hide this warning.
                state = lib::base::get_worst(state, lib::base::STATE_WARN);
            }
        } else {
            (void)db_sqlite::insert(db, current, state_table);
        }
    }
    // Every run adds one row per interface, so the limit is the count times the number of
    // interfaces: 5 runs of 2 interfaces keep 10 rows.
    coe(db_sqlite::cut(db, perfdata_table, args.COUNT * static_cast<long long>(interfaces.size())));
    // The commit has to come before the rates are computed, because a run that still waits for
    // data ends below and its sample must be in the history for the next run.
    coe(db_sqlite::commit(db));

    // For each counter this yields a rate over the last interval, with the suffix 1, and one over
    // the whole span, with the suffix n. Both are in bytes per second.
    const auto loads = coe(lib::rates::compute_load(db, "interface", {"tx_bytes", "rx_bytes"}, args.COUNT,
                                                   perfdata_table));
    db_sqlite::close(db);
    // With the default count the first four runs end here and the fifth has rates. Changes found
    // above are not shown by such a run. They appear once there are rates, provided the interface
    // still differs from its recorded state.
    if (!loads) lib::base::oao("Waiting for more data.");

    const std::string rxn_key = fmt::format("rx{}", args.COUNT), txn_key = fmt::format("tx{}", args.COUNT);
    // The performance data is in bytes per second, so its thresholds are converted too: 800000000
    // bits become 100000000.0 bytes. The state is still judged in bits.
    const double warn = static_cast<double>(args.WARN) / 8, crit = static_cast<double>(args.CRIT) / 8;
    std::string header, saturation, perfdata;
    double busiest = 0;
    lib::base::TableRows rows;
    for (const auto& load : *loads) {
        const std::string name = lib::txt::json2str(load["interface"]);
        const double rx1 = load["rx_bytes1"].get<double>() * 8, tx1 = load["tx_bytes1"].get<double>() * 8;
        const double rxn = load["rx_bytesn"].get<double>() * 8, txn = load["tx_bytesn"].get<double>() * 8;
        // The comparison is strict and starts from 0, so of two equally busy interfaces the first
        // one stays, and the header remains empty when nothing moves.
        if (rx1 + tx1 > busiest) {
            busiest = rx1 + tx1;
            header = fmt::format("{}: {}/{} bps (rx/tx, current).", lib::txt::printable(name), bits2human(rx1),
                                 bits2human(tx1));
        }
        // Only the long rate is judged, so a short burst does not alert by itself. Either
        // direction is enough, and reaching the threshold counts: 800000000 against 800000000 is a
        // warning.
        const int interface_state = lib::base::get_worst(lib::base::get_state(rxn, args.WARN, args.CRIT, "ge"),
                                                         lib::base::get_state(txn, args.WARN, args.CRIT, "ge"));
        if (interface_state == lib::base::STATE_WARN || interface_state == lib::base::STATE_CRIT)
            saturation += fmt::format("Bandwidth saturation for {}: {}/{} bps (rx/tx) is too high{}. ",
                                      lib::txt::printable(name),
                                      bits2human(rxn), bits2human(txn), marker(interface_state));
        // The names are cut by position: "rx_bytes" has eight characters, so "rx_bytes1" gives
        // "rx" and "1", and the label for wan1 becomes "wan1_rx1". The long rate keeps the letter
        // n in its label, which therefore stays the same when --count changes.
        for (const char* column : {"rx_bytes1", "tx_bytes1", "rx_bytesn", "tx_bytesn"}) {
            const std::string_view suffix = std::string_view(column).substr(0, 2);
            const std::string_view span = std::string_view(column).substr(8);
            perfdata += lib::base::get_perfdata(fmt::format("{}_{}{}", name, suffix, span),
                                                load[column].get<double>(), "B", warn, crit, 0);
        }
        rows.push_back({{"interface", name + marker(interface_state)},
                        {"rx1", bits2human(rx1)},
                        {"tx1", bits2human(tx1)},
                        {rxn_key, bits2human(rxn)},
                        {txn_key, bits2human(txn)}});
        // The overall state joins the threshold results with the warnings from changed interfaces,
        // so a change alone still yields a warning when every rate is low.
        state = lib::base::get_worst(state, interface_state);
    }

    // The first list picks the row members and their order, the second gives the headings. Both
    // need the same order, and the first must use the keys the rows were filled with.
    const std::string table =
        lib::base::get_table(rows, {"interface", "rx1", "tx1", rxn_key, txn_key},
                             {"interface", "rx1bps", "tx1bps", fmt::format("rx{}bps", args.COUNT),
                              fmt::format("tx{}bps", args.COUNT)});
    // Messages about changes come before those about saturation. If there are any, they replace
    // the line about the busiest interface.
    const std::string texts = changes + saturation;
    lib::base::oao((texts.empty() ? header : texts) + "\n" + table, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
