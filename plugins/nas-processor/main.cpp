// nas-processor: the processor usage of a QTS NAS. Every run stores the
// sample in a SQLite history and alerts only when the newest COUNT samples
// all lie over a threshold.
#include <string>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/qts.hpp"
#include "lib/frames/breach.hpp"
#include "lib/io/db_sqlite.hpp"

namespace {

// Reads the current processor load from the NAS, adds it to a history in SQLite and takes the
// state from that history, not from the one value. The sample has to be stored before the check,
// as it counts as the newest of the COUNT samples judged. What is printed is the newest sample
// alone, so a high load can appear with an OK state.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the CPU usage of a QNAP NAS running QTS. Alerts only when the usage stayed above a threshold "
    "in each of the last --count runs (a history in a SQLite database in the temporary directory).";

constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN = 80;

constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-nas-processor.db";
// The column name appears here, in OVER_THRESHOLD and in the add_sample call; the three must
// change together.
constexpr const char* TABLE_DEFINITION = "processor_load REAL NOT NULL";
// The same condition serves both thresholds, bound to one at a time. It is strict: a load of
// exactly 90 is not over 90.
constexpr const char* OVER_THRESHOLD = "processor_load > :threshold";

// The thresholds belong to the base struct, so their defaults are set in the constructor.
struct Options : lib::qts::UsageOptions {
    Options() {
        CRIT = DEFAULT_CRIT;
        WARN = DEFAULT_WARN;
    }
    long long COUNT = DEFAULT_COUNT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::qts::add_options(parser, o);
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of times the value must exceed the thresholds before alerting; also "
                              "the number of runs kept in the history (1 or more). Default: {}",
                              DEFAULT_COUNT),
                  lib::breach::COUNT);
    lib::qts::add_usage_thresholds(parser, o, "CPU usage");
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    using lib::base::coe;
    const Options args = parse_args(argc, argv);

    const auto info = qts::sysinfo(args);
    std::string load = qts::text(info, "func.ownContent.root.processor_load");
    // The load may come as "95 %"; to_float copes with the blank that is left.
    std::erase(load, '%');
    const double sample = lib::base::to_float(load);

    // coe unwraps a result or ends the run, so a history that cannot be read ends as UNKNOWN.
    auto db = coe(lib::db_sqlite::connect("", DB_FILENAME));
    coe(lib::db_sqlite::create_table(db, TABLE_DEFINITION));
    coe(lib::breach::add_sample(db, {{"processor_load", sample}}, args.COUNT));
    coe(lib::db_sqlite::commit(db));
    // With a count of 5, four samples of 95 are still OK and the fifth is critical. If 90 follows,
    // all five are over 80 but not all over 90, which makes a warning.
    const int state = coe(lib::breach::sustained_threshold_check(
        db, OVER_THRESHOLD, static_cast<double>(args.WARN), static_cast<double>(args.CRIT), args.COUNT));
    lib::db_sqlite::close(db);

    lib::base::oao(lib::base::num2str(sample) + "%", state,
                   lib::base::get_perfdata("processor-load", sample, "%", args.WARN, args.CRIT, 0, 100),
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
