// nic-throughput: the traffic of each network interface. Every run stores
// one counter sample per interface in a SQLite history; the throughput
// between the newest and the COUNT-th newest sample is judged against the
// highest throughput the interface has shown, which the cache table of the
// same file keeps per interface.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/rates.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/os/interfaces.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the traffic of each network interface, in percent of the highest throughput the "
    "interface has shown. Every run stores the interfaces' counters in a SQLite database in the "
    "temporary directory; the throughput over the last --count runs is judged.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_WARN = 80;
// The --ignore option adds to this list instead of replacing it, so lo stays skipped whatever is
// given on the command line.
std::vector<std::string> default_ignore() {
    return {"lo"};
}

constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-nic-throughput.db";
constexpr const char* TABLE_DEFINITION =
    "name TEXT NOT NULL, bytes_sent INT NOT NULL, bytes_recv INT NOT NULL, packets_sent INT NOT NULL, "
    "packets_recv INT NOT NULL, errin INT NOT NULL, errout INT NOT NULL, dropin INT NOT NULL, "
    "dropout INT NOT NULL, timestamp INT NOT NULL";
// The maximum a new interface starts with, in bytes per second (10 MiB/s).
constexpr long long THROUGHPUT_START = 10485760;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long COUNT = DEFAULT_COUNT;
    long long CRIT = DEFAULT_CRIT;
    std::vector<std::string> IGNORE = default_ignore();
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of runs over which the sustained throughput is taken; also the "
                              "number of samples kept per interface (2 or more). Default: {}",
                              DEFAULT_COUNT),
                  lib::rates::COUNT);
    parser.option({"--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the sustained throughput (received "
                              "plus sent), in percent of the interface's maximum. Default: {}",
                              DEFAULT_CRIT));
    parser.append({"--ignore"}, &o.IGNORE,
                  "Skip interfaces whose name begins with this text. Can be specified multiple "
                  "times; adds to the default. Default: lo");
    parser.option({"--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the sustained throughput (received "
                              "plus sent), in percent of the interface's maximum. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// Throws when the column is absent or holds no number, so a row of another shape ends the run
// instead of counting as 0.
long long column(const json& row, const char* name) { return row.at(name).get<long long>(); }

// The highest throughput the interface has shown: a new interface starts at
// 10 MiB/s whatever its first throughput, later ones raise it. Kept in the
// cache table of the history's file; a cache that cannot be read counts as
// empty.
long long get_max_throughput(lib::db_sqlite::Connection& db, const std::string& name, long long throughput) {
    // The key holds the interface's name, so each has a maximum of its own. With another key
    // format the maxima already stored would no longer be found and would start again at 10 MiB/s.
    const std::string key = fmt::format("nic-throughput-{}-throughput-max", name);
    // Empty both when nothing is stored and when the stored text is no number, such as "fast".
    const std::optional<long long> stored = lib::cache::read_number(db, key);
    long long max = stored.value_or(THROUGHPUT_START);
    // Without a stored maximum the rate is left out: a first rate of 50 MiB/s gives 10485760, and
    // only the next run, which finds that value stored, raises it to 52428800 if the rate holds.
    if (stored && throughput > *stored) max = throughput;
    // Written only when new or changed. A failed write is ignored, and the run goes on with the
    // value at hand.
    if (!stored || max != *stored)
        if (lib::cache::write(db, key, max).ok) (void)lib::db_sqlite::commit(db);
    return max;
}

void main_(int argc, char** argv) {
    using lib::base::coe;
    using lib::base::get_perfdata;
    using lib::human::bytes2human;
    const Options args = parse_args(argc, argv);

    auto db = coe(lib::rates::open_history(DB_FILENAME, TABLE_DEFINITION, "name"));

    auto source = lib::procfs::Source::system();
    auto counters = lib::interfaces::read_counters(source);
    if (!counters.ok) {
        // Closed here because cu ends the run, so the close near the end of main_ is not reached.
        lib::db_sqlite::close(db);
        lib::base::cu(fmt::format("The system statistics reader raised an error.\n\n{}", counters.error));
    }
    const long long now = lib::time::now();

    std::vector<std::string> names;
    for (const auto& c : counters.value) {
        // A match at the start of the name is enough: docker skips docker0, and the default lo
        // skips any name that begins with it.
        if (c.name.empty() || std::any_of(args.IGNORE.begin(), args.IGNORE.end(),
                                          [&](const std::string& i) { return c.name.starts_with(i); }))
            continue;
        coe(lib::db_sqlite::insert(db, {{"name", c.name},
                                        {"bytes_sent", c.bytes_sent},
                                        {"bytes_recv", c.bytes_recv},
                                        {"packets_sent", c.packets_sent},
                                        {"packets_recv", c.packets_recv},
                                        {"errin", c.errin},
                                        {"errout", c.errout},
                                        {"dropin", c.dropin},
                                        {"dropout", c.dropout},
                                        {"timestamp", now}}));
        names.push_back(c.name);
    }
    // Each interface keeps its own newest COUNT samples, whichever run took
    // them, so that services with different --ignore values can share the
    // file; the samples of interfaces that are gone go.
    coe(lib::db_sqlite::cut_each(db, "perfdata", "name", args.COUNT, [&](const std::string& name) {
        // Asks the unfiltered counters, not names: an interface this run ignores still exists and
        // keeps its samples for the service that watches it.
        return std::any_of(counters.value.begin(), counters.value.end(),
                           [&](const auto& c) { return c.name == name; });
    }));
    // Committed before the rates are worked out, because the loop below may end the run early; the
    // first run would otherwise leave no sample for the second to compare with.
    coe(lib::db_sqlite::commit(db));
    // The order matters beyond the table: an interface that has to wait ends the run, and the
    // state it passes on covers only the names before it.
    std::sort(names.begin(), names.end());

    std::string msg = "No I/O.";
    int state = lib::base::STATE_OK;
    long long busiest = 0;
    const std::string n = std::to_string(args.COUNT);
    lib::base::TableRows table;
    std::string perfdata;
    for (const auto& name : names) {
        const json rows = coe(lib::rates::newest_first(db, "name", name));
        // With a single row, the one just inserted, there is nothing to subtract. The call ends
        // the run with "Waiting for more data." and the state reached so far, so an earlier
        // interface's WARNING still sets the exit code.
        if (rows.size() < 2) lib::rates::wait_for_more_data(db, state);

        long long seconds = column(rows[0], "timestamp") - column(rows[1], "timestamp");
        // Two runs within one second would divide by zero; 1024 more bytes then count as 1024 B/s.
        if (seconds == 0) seconds = 1;
        const long long rx = (column(rows[0], "bytes_recv") - column(rows[1], "bytes_recv")) / seconds;
        const long long tx = (column(rows[0], "bytes_sent") - column(rows[1], "bytes_sent")) / seconds;
        const long long throughput = rx + tx;
        // Counters that went down started anew (a reboot, the interface made
        // again): no rate until the next sample.
        if (seconds < 0 || rx < 0 || tx < 0 || throughput < 0) lib::rates::wait_for_more_data(db, state);

        // Stands after the checks above, so that fallen counters do not touch the maximum, and
        // before the judgement, so that a raised maximum applies to this very run.
        const long long max = get_max_throughput(db, name, throughput);
        auto counter = [&](const char* what) {
            return get_perfdata(fmt::format("{}_{}", name, what), column(rows[0], what), "c", {}, {}, 0);
        };
        perfdata += counter("bytes_recv");
        perfdata += get_perfdata(name + "_bytes_recv_per_second1", rx, "B", {}, {}, 0, max);
        perfdata += counter("bytes_sent");
        perfdata += get_perfdata(name + "_bytes_sent_per_second1", tx, "B", {}, {}, 0, max);
        for (const char* what : {"packets_sent", "packets_recv", "errin", "errout", "dropin", "dropout"})
            perfdata += counter(what);
        perfdata += get_perfdata(name + "_throughput1", throughput, "", {}, {}, 0, max);

        // Strictly greater, with busiest starting at 0: idle interfaces leave "No I/O." in place,
        // and of two equal ones the first by name is shown.
        if (throughput > busiest) {
            busiest = throughput;
            msg = fmt::format("{}: {}/s rx, {}/s tx (current)", lib::txt::printable(name), bytes2human(rx),
                              bytes2human(tx));
        }
        // With fewer than COUNT samples the current rates are already in the performance data, but
        // there is no table row and no judgement yet. The cut above keeps the number from
        // exceeding COUNT.
        if (static_cast<long long>(rows.size()) != args.COUNT) continue;

        const json& oldest = rows[args.COUNT - 1];
        // COUNT samples enclose COUNT - 1 intervals: three samples a minute apart span 120
        // seconds, and 660 MiB received in that time are 5.5 MiB/s.
        long long span = column(rows[0], "timestamp") - column(oldest, "timestamp");
        if (span == 0) span = 1;
        auto rate = [&](const char* what) {
            const double r = static_cast<double>(column(rows[0], what) - column(oldest, what)) / static_cast<double>(span);
            // The check for fallen counters above sees only the two newest samples. If a reset
            // lies further back, the difference to the oldest can be negative and then counts as
            // 0.
            return std::max(r, 0.0);
        };
        const double rx_n = rate("bytes_recv");
        const double tx_n = rate("bytes_sent");
        const double throughput_n = rx_n + tx_n;
        // The limits are percentages of the maximum: with 10485760 and the defaults 80 and 90 they
        // are 8388608 and 9437184, so 8912896 B/s is WARNING.
        const double warn = static_cast<double>(max) * static_cast<double>(args.WARN) / 100;
        const double crit = static_cast<double>(max) * static_cast<double>(args.CRIT) / 100;
        // The labels end in 15 whatever COUNT is; only the table headings carry the real number.
        perfdata += get_perfdata(name + "_bytes_recv_per_second15", rx_n, "B", {}, {}, 0, max);
        perfdata += get_perfdata(name + "_bytes_sent_per_second15", tx_n, "B", {}, {}, 0, max);
        perfdata += get_perfdata(name + "_throughput15", throughput_n, "", warn, crit, 0, max);

        const int nic_state = lib::base::get_state(throughput_n, warn, crit);
        state = lib::base::get_worst(state, nic_state);
        table.push_back({{"name", name},
                         {"max", bytes2human(max)},
                         {"rx1", bytes2human(rx)},
                         {"tx1", bytes2human(tx)},
                         {"rxn", bytes2human(rx_n)},
                         {"txn", bytes2human(tx_n)},
                         {"rxtxn", bytes2human(throughput_n) + lib::base::state2str(nic_state, true, " ")}});
    }
    lib::db_sqlite::close(db);

    msg += "\n\n";
    // Empty when every interface is ignored or still short of COUNT samples; then only the message
    // line is shown.
    if (!table.empty())
        msg += lib::base::get_table(table, {"name", "max", "rx1", "tx1", "rxn", "txn", "rxtxn"},
                                    {"Interface", "rxtx-max/s", "rx1/s", "tx1/s", "rx" + n + "/s", "tx" + n + "/s",
                                     "rxtx" + n + "/s"});
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
