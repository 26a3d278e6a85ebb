// blockdev-throughput: how much of its bandwidth each mounted local disk
// uses. Every run stores one counter sample per disk in a SQLite history;
// the rate between the newest and the COUNT-th newest sample is judged
// against the highest rate the disk has ever shown, which the cache table of
// the same file keeps per disk. The message ends with the processes that
// did the most I/O.
#include <algorithm>
#include <cstdint>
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
#include "lib/frames/top_processes.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "plugins/blockdev-throughput/diskstats.hpp"
#include "plugins/blockdev-throughput/real_disks.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024040101";
constexpr const char* DESCRIPTION =
    "Checks the bandwidth each mounted local disk uses, in percent of the highest bandwidth the "
    "disk has ever shown. Every run stores the disks' I/O counters in a SQLite database in the "
    "temporary directory; the rate over the last --count runs is judged. Lists the processes "
    "that generate the most I/O traffic.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_COUNT = 5;
constexpr long long DEFAULT_CRIT = 90;
constexpr long long DEFAULT_TOP = 5;
constexpr long long DEFAULT_WARN = 80;

constexpr const char* DB_FILENAME = "quorvane-monitoring-plugins-blockdev-throughput.db";
constexpr const char* TABLE_DEFINITION =
    "bd TEXT NOT NULL, dmd TEXT, mp TEXT, busy_time INT DEFAULT 0, read_bytes INT DEFAULT 0, "
    "read_merged_count INT DEFAULT 0, read_time INT DEFAULT 0, write_bytes INT DEFAULT 0, "
    "write_merged_count INT DEFAULT 0, write_time INT DEFAULT 0, timestamp INT DEFAULT 0";
// The lowest maximum a disk starts with, in bytes per second (10 MiB/s).
constexpr long long BANDWIDTH_FLOOR = 10485760;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long COUNT = DEFAULT_COUNT;
    long long CRIT = DEFAULT_CRIT;
    std::string MATCH;
    long long TOP = DEFAULT_TOP;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of runs over which the sustained bandwidth is taken; also the "
                              "number of samples kept per disk (2 or more). Default: {}",
                              DEFAULT_COUNT),
                  lib::rates::COUNT);
    parser.option({"--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for the sustained bandwidth, in percent of "
                              "the disk's maximum. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--match"}, &o.MATCH,
                  "Only disks whose device path, device-mapper path or mount points match this "
                  "regular expression, from their start (for example \"/dev/sd\"). Default: all "
                  "disks");
    parser.option({"--top"}, &o.TOP,
                  fmt::format("Number of entries in the list of the processes that generate the "
                              "most I/O traffic. Default: {}",
                              DEFAULT_TOP));
    parser.option({"--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for the sustained bandwidth, in percent of "
                              "the disk's maximum. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// Bytes per second between two samples of a disk, the newer one first.
struct Rate {
    long long seconds = 0;
    long long read = 0;
    long long write = 0;
    long long bandwidth = 0;
};

long long column(const json& row, const char* name) { return row.at(name).get<long long>(); }

// The rates between two samples, all 0 when they were taken in the same
// second; none when a counter went down between them: the kernel started
// counting anew (a reboot, a device attached again), and the difference
// tells nothing about the traffic.
std::optional<Rate> get_rate(const json& newer, const json& older) {
    Rate rate;
    rate.seconds = std::llabs(column(newer, "timestamp") - column(older, "timestamp"));
    if (rate.seconds == 0) return rate;
    const long long read = column(newer, "read_bytes") - column(older, "read_bytes");
    const long long write = column(newer, "write_bytes") - column(older, "write_bytes");
    if (read < 0 || write < 0) return std::nullopt;
    rate.read = read / rate.seconds;
    rate.write = write / rate.seconds;
    rate.bandwidth = rate.read + rate.write;
    return rate;
}

// The highest bandwidth the disk has shown, this run's included, and never
// below the floor; kept in the cache table of the history's file. A cache
// that cannot be read counts as empty, one that cannot be written keeps its
// old value.
long long get_max_bandwidth(lib::db_sqlite::Connection& db, const std::string& bd, long long bandwidth) {
    const std::string key = fmt::format("blockdev-throughput-{}-bandwidth-max", bd);
    const long long stored = lib::cache::read_number(db, key).value_or(0);
    const long long max = std::max({stored, bandwidth, BANDWIDTH_FLOOR});
    if (max != stored && lib::cache::write(db, key, max).ok) (void)lib::db_sqlite::commit(db);
    return max;
}

// The processes that read and wrote the most bytes, added up per name;
// empty when no process has any.
std::string top(lib::procfs::Source& source, long long n) {
    namespace tp = lib::top_processes;
    tp::Sums sums;
    for (const auto& p : lib::base::coe(lib::process::walk(source, lib::process::Io)))
        if (p.read_bytes && p.write_bytes)
            sums.add(p.name, {static_cast<double>(*p.read_bytes), static_cast<double>(*p.write_bytes)});
    const auto& entries = sums.entries();
    const bool any = std::any_of(entries.begin(), entries.end(),
                                 [](const auto& e) { return tp::IO.key(e.second) > 0; });
    return any ? tp::top(sums, n, tp::IO) : std::string();
}

void main_(int argc, char** argv) {
    using lib::base::coe;
    using lib::human::bytes2human;
    const Options args = parse_args(argc, argv);

    auto db = coe(lib::rates::open_history(DB_FILENAME, TABLE_DEFINITION, "bd"));

    const std::string match_shown = lib::txt::printable_whole(args.MATCH);
    std::string msg = args.MATCH.empty() ? "No I/O." : fmt::format("No I/O on `{}`.", match_shown);
    int state = lib::base::STATE_OK;
    lib::txt::Regex match;
    if (!args.MATCH.empty()) match = coe(lib::txt::compile_regex(args.MATCH));

    const long long now = lib::time::now();
    auto source = lib::procfs::Source::system();
    auto counters = lib::diskstats::read_diskstats(source);
    if (!counters.ok) {
        lib::db_sqlite::close(db);
        lib::base::cu(fmt::format("The system statistics reader raised an error.\n\n{}", counters.error));
    }

    std::vector<lib::real_disks::RealDisk> disks;
    for (auto& disk : lib::real_disks::get_real_disks(source.root())) {
        if (!args.MATCH.empty() && !match.match(disk.bd) && !match.match(disk.dmd) && !match.match(disk.mp))
            continue;
        auto found = counters.value.find(lib::diskstats::kernel_name(disk.bd));
        if (found == counters.value.end()) continue;
        const auto& c = found->second;
        coe(lib::db_sqlite::insert(db, {{"bd", disk.bd},
                                        {"dmd", disk.dmd},
                                        {"mp", disk.mp},
                                        {"busy_time", c.busy_time},
                                        {"read_bytes", c.read_bytes},
                                        {"read_merged_count", c.read_merged_count},
                                        {"read_time", c.read_time},
                                        {"write_bytes", c.write_bytes},
                                        {"write_merged_count", c.write_merged_count},
                                        {"write_time", c.write_time},
                                        {"timestamp", now}}));
        disks.push_back(std::move(disk));
    }
    // Each disk keeps its own newest COUNT samples, whichever run took them,
    // so that services with different --match values can share the file;
    // the samples of disks the kernel no longer counts go.
    coe(lib::db_sqlite::cut_each(db, "perfdata", "bd", args.COUNT, [&](const std::string& bd) {
        return counters.value.contains(lib::diskstats::kernel_name(bd));
    }));
    coe(lib::db_sqlite::commit(db));

    const std::string n = std::to_string(args.COUNT);
    lib::base::TableRows table;
    std::string perfdata;
    long long busiest = 0;
    for (const auto& disk : disks) {
        const json rows = coe(lib::rates::newest_first(db, "bd", disk.bd));
        if (rows.size() < 2) lib::rates::wait_for_more_data(db, state);
        const auto current = get_rate(rows[0], rows[1]);
        if (!current || current->seconds == 0) lib::rates::wait_for_more_data(db, state);

        const long long max = get_max_bandwidth(db, disk.bd, current->bandwidth);
        if (current->bandwidth > busiest) {
            busiest = current->bandwidth;
            msg = fmt::format("{}: {}/s read1, {}/s write1, {}/s total, {}/s max", lib::txt::printable(disk.bd),
                              bytes2human(current->read), bytes2human(current->write),
                              bytes2human(current->bandwidth), bytes2human(max));
            if (!args.MATCH.empty()) msg += fmt::format(" (disks matching `{}`).", match_shown);
        }
        if (static_cast<long long>(rows.size()) != args.COUNT) continue;

        const auto sustained = get_rate(rows[0], rows[args.COUNT - 1]);
        // A window that spans a restart of the counters is judged once it
        // holds COUNT samples taken after it.
        if (!sustained) continue;
        if (sustained->seconds == 0) lib::rates::wait_for_more_data(db, state);

        const double warn = static_cast<double>(max) * static_cast<double>(args.WARN) / 100;
        const double crit = static_cast<double>(max) * static_cast<double>(args.CRIT) / 100;
        const int disk_state = lib::base::get_state(sustained->bandwidth, warn, crit);
        state = lib::base::get_worst(state, disk_state);

        const std::string name = lib::txt::replace_all(disk.bd, "/dev/", "");
        std::string dmd = disk.dmd;
        if (dmd.starts_with("/dev/mapper/")) dmd.erase(0, 12);
        table.push_back({{"name", name},
                         {"mp", disk.mp},
                         {"dmd", dmd},
                         {"max", bytes2human(max)},
                         {"r1", bytes2human(current->read)},
                         {"w1", bytes2human(current->write)},
                         {"rn", bytes2human(sustained->read)},
                         {"wn", bytes2human(sustained->write)},
                         {"rwn", bytes2human(sustained->bandwidth) + lib::base::state2str(disk_state, true, " ")}});
        for (const char* counter : {"busy_time", "read_bytes", "read_time", "write_bytes", "write_time"})
            perfdata += lib::base::get_perfdata(fmt::format("{}_{}", name, counter), column(rows[0], counter),
                                                "c", {}, {}, 0);
    }
    lib::db_sqlite::close(db);

    msg += "\n\n";
    if (!table.empty())
        msg += lib::base::get_table(table, {"name", "mp", "dmd", "max", "r1", "w1", "rn", "wn", "rwn"},
                                    {"Name", "MntPnts", "DvMppr", "RWmax/s", "R1/s", "W1/s", "R" + n + "/s",
                                     "W" + n + "/s", "RW" + n + "/s"});
    msg += top(source, args.TOP);
    lib::base::oao(lib::txt::replace_all(msg, "\n\n\n", "\n\n"), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
