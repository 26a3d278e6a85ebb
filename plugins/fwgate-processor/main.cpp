// fwgate-processor: the processor usage of a FortiGate (or another FortiOS
// appliance). Every run stores the sample in a SQLite history of that
// appliance and alerts only when the newest COUNT samples all lie over a
// threshold.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/breach.hpp"
#include "lib/families/fortios.hpp"
#include "lib/io/db_sqlite.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the CPU usage of a FortiGate (or another appliance running FortiOS) over its REST API. "
    "Alerts only when the usage stayed above a threshold in each of the last --count runs (a history "
    "per appliance in a SQLite database in the temporary directory). The warning threshold is the "
    "appliance's own cpu-use-threshold where it has one.";

constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN = 80;

// One database file serves all appliances; main_ keeps them apart by giving each its own table in
// it.
constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-fwgate-processor.db";
constexpr const char* TABLE_DEFINITION = "processor_load REAL NOT NULL";
// Strictly greater: a sample of exactly 90 is not over a critical threshold of 90, though it is
// over a warning threshold of 80.
constexpr const char* OVER_THRESHOLD = "processor_load > :threshold";

// COUNT has two uses in main_, the length of the stored history and the number of samples that
// must all be over. WARN is only a fallback for appliances without their own threshold.
struct Options : lib::fortios::Options {
    long long COUNT = DEFAULT_COUNT;
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::fortios::add_options(parser, o);
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of times the value must exceed the thresholds before alerting; also "
                              "the number of runs kept in the history (1 or more). Default: {}",
                              DEFAULT_COUNT),
                  lib::breach::COUNT);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold CPU usage percentage. Default: {}", DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold CPU usage percentage, used when the appliance has no "
                              "cpu-use-threshold. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    using lib::base::coe;
    const Options args = parse_args(argc, argv);

    const auto usage = fortios::get(args, "monitor/system/resource/usage", "resource=cpu&interval=1-min");
    // A missing or non-numeric load ends the run here, before the database is opened, so no false
    // sample enters the history.
    const auto& sample = lib::jsonpath::get_number(usage, "results.cpu.0.current");

    // One history per appliance, so that one busy box never alerts for another.
    const std::string table = "perfdata_" + lib::txt::identifier(args.HOSTNAME);
    // coe unwraps a result or ends the run with its error, so a file that is not a database gives
    // exit code 3 and not a state based on no history.
    auto db = coe(lib::db_sqlite::connect("", DB_FILENAME));
    coe(lib::db_sqlite::create_table(db, TABLE_DEFINITION, table));
    // Stores the new sample and keeps the newest COUNT rows, so it must come before the threshold
    // check, which counts the current run as well.
    coe(lib::breach::add_sample(db, {{"processor_load", sample}}, args.COUNT, table));
    // Committed before the second request, so that the sample is kept even if the settings cannot
    // be fetched and the run ends there.
    coe(lib::db_sqlite::commit(db));

    const auto settings = fortios::get(args, "cmdb/system/global");
    const auto* own = lib::jsonpath::find_number(settings, "results.cpu-use-threshold");
    // The appliance's own value wins over --warning: with 70 on the appliance and -w 80, the limit
    // is 70. The critical threshold comes from the option alone.
    const lib::base::Value warn = own ? fortios::value(own) : lib::base::Value(args.WARN);

    // Fewer than COUNT samples are OK however high they are. With the defaults, four samples of 95
    // are OK and the fifth is critical; a following 90 lowers that to a warning, as all five are
    // still over 80, and a 12.5 after it brings back OK.
    const int state = coe(lib::breach::sustained_threshold_check(db, OVER_THRESHOLD, warn.to_double(),
                                                                 static_cast<double>(args.CRIT), args.COUNT, table));
    // Closed here because oao below ends the run.
    lib::db_sqlite::close(db);

    // The output shows the newest sample while the state comes from the whole history, so "95%"
    // together with OK is a normal result.
    const auto shown = fortios::value(sample);
    lib::base::oao(fmt::format("{}%", shown.text()), state,
                   lib::base::get_perfdata("processor-load", shown, "%", warn, args.CRIT, 0, 100), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
