/*
 * Runs the plugin against a made-up host and a seeded SQLite history, then compares its output,
 * its exit code and what the database holds afterwards. Host writes the tree the plugin reads in
 * place of "/", seed fills the database with older samples and cached maxima, and run_seeded ties
 * both to one point in time. The plugin adds its own sample, so a history of two samples per disk
 * makes three. The expected texts are shared constants worked out from the same counters, so a
 * change to the host or the samples has to be carried into them. The last test leaves the made-up
 * tree and measures real writes to a loop device.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "plugins/blockdev-throughput/diskstats.hpp"
#include "lib/os/procfs.hpp"
#include "testing/run.hpp"
#include "testing/sqlite.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace db = lib::db_sqlite;

constexpr const char* PLUGIN = "blockdev-throughput";
// Has to be the file the plugin itself opens, or the seeded history would go unseen and the runs
// would only wait for data.
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-blockdev-throughput.db";
constexpr const char* TABLE =
    "bd TEXT NOT NULL, dmd TEXT, mp TEXT, busy_time INT DEFAULT 0, read_bytes INT DEFAULT 0, "
    "read_merged_count INT DEFAULT 0, read_time INT DEFAULT 0, write_bytes INT DEFAULT 0, "
    "write_merged_count INT DEFAULT 0, write_time INT DEFAULT 0, timestamp INT DEFAULT 0";
constexpr long long MiB = 1048576;

// A sample of the history: the disk, how many seconds before the run, and
// its byte counters.
struct Sample {
    std::string bd;
    // Becomes the timestamp now - ago, so a larger value is an older sample and 0 falls in the
    // run's own second.
    long long ago;
    long long read;
    long long write;
};
// A cached maximum, in bytes per second.
struct Max {
    std::string bd;
    // Kept as text so that a case can also seed something that is no number, such as "fast".
    std::string value;
};

// The key holds the whole device path, for example blockdev-throughput-/dev/sdb-bandwidth-max,
// which keeps the maxima of different disks apart.
std::string max_key(const std::string& bd) { return fmt::format("blockdev-throughput-{}-bandwidth-max", bd); }

// Fills the database in the order table, samples, commit, maxima. A failed ASSERT returns from
// this function only, so the caller still goes on to run the plugin; the failure is recorded all
// the same.
void seed(const std::string& tmpdir, long long now, const std::vector<Sample>& samples,
          const std::vector<Max>& maxima = {}) {
    auto conn = db::connect(tmpdir, DB_FILE);
    ASSERT_TRUE(conn.ok) << conn.error;
    ASSERT_TRUE(db::create_table(conn.value, TABLE).ok);
    for (const auto& s : samples)
        ASSERT_TRUE(db::insert(conn.value, {{"bd", s.bd},
                                            {"dmd", ""},
                                            {"mp", "/seeded"},
                                            {"read_bytes", s.read},
                                            {"write_bytes", s.write},
                                            {"timestamp", now - s.ago}})
                        .ok);
    // Commits before the maxima are written, because they go into the same file by its path and
    // SQLite admits one writer at a time.
    ASSERT_TRUE(db::commit(conn.value).ok);
    for (const auto& m : maxima) ASSERT_TRUE(lib::cache::set(max_key(m.bd), m.value, 0, tmpdir, DB_FILE));
}

json stored(const std::string& tmpdir, const std::string& sql) { return harness::rows_in(tmpdir, DB_FILE, sql); }

// Gives no value when the disk has no cached maximum, which the tests tell apart from a stored
// one.
std::optional<std::string> stored_max(const std::string& tmpdir, const std::string& bd) {
    return lib::cache::get(max_key(bd), tmpdir, DB_FILE);
}

// A fixed host as a tree standing for "/" (the test-only QMP_TEST_ROOT):
// sda1 mounted twice, sdb, a disk the kernel does not count and a
// device-mapper disk udev does not know; 100000 MiB read and 200000 MiB
// written on sda1, 500000 MiB and 10000 MiB on sdb; processes with and
// without I/O.
class Host {
public:
    // The extra mount lines go after the fixed ones, so their disks come last in the order of the
    // mounts file; each needs its own line end. With `io` false the processes exist but have zero
    // counters.
    explicit Host(const std::string& more_mounts = "", bool io = true) {
        dir_.write("proc/mounts",
                   "proc /proc proc rw 0 0\n"
                   "/dev/sda1 / ext4 rw,relatime 0 0\n"
                   "/dev/sdb /srv xfs rw 0 0\n"
                   "/dev/sda1 /var/lib/docker ext4 rw,relatime 0 0\n"
                   "/dev/nvme0n1p1 /boot ext4 rw 0 0\n"
                   "/dev/mapper/vg-gone /gone ext4 rw 0 0\n" +
                       more_mounts);
        // The sector counts are in units of 512 bytes: 204800000 sectors read on sda1 are
        // 104857600000 bytes, or 100000 MiB. sdc has counters but no mount, so it matters only to
        // a case that mounts it through `more_mounts`; nvme0n1p1 is the reverse, mounted but
        // without a line here.
        dir_.write("proc/diskstats",
                   "   8       1 sda1 1000 10 204800000 300 2000 20 409600000 700 0 5000 9000 0 0 0 0 0 0\n"
                   "   8      16 sdb 3000 30 1024000000 900 50 5 20480000 80 0 6000 9900 0 0 0 0 0 0\n"
                   "   8      32 sdc 1 0 8 1 1 0 8 1 0 2 2 0 0 0 0 0 0\n");
        process(1, "systemd", 0, 0);
        process(10, "mysqld", io ? 3 * 1024 * MiB : 0, io ? 1024 * MiB : 0);
        // Two processes share the name bash, one only reading and one only writing, so the listing
        // has to add them up by name to show 100 and 200 bytes on one line.
        process(11, "bash", io ? 100 : 0, 0);
        process(12, "bash", 0, io ? 200 : 0);
        // A kernel thread: no I/O counters to read.
        dir_.write("proc/13/stat", stat_line(13, "kworker/0:1"));
    }
    // Points the plugin at this host's tree, while its database goes to the separate directory
    // `tmpdir`.
    [[nodiscard]] harness::RunOptions options(const std::string& tmpdir) const {
        return {.env = {{"QMP_TEST_ROOT", dir_.path()}}, .tmpdir = tmpdir};
    }

private:
    // The pid fills three fields: the process's own id, its process group and its session. The
    // parent is fixed at 1.
    static std::string stat_line(int pid, const std::string& name) {
        return fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 0 0 0 0 10 10 0 0 20 0 1 0 100 1000000 100 "
                           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                           pid, name, pid, pid);
    }
    void process(int pid, const std::string& name, long long read, long long write) {
        dir_.write(fmt::format("proc/{}/stat", pid), stat_line(pid, name));
        dir_.write(fmt::format("proc/{}/io", pid),
                   fmt::format("rchar: 1\nwchar: 1\nsyscr: 1\nsyscw: 1\nread_bytes: {}\nwrite_bytes: {}\n"
                               "cancelled_write_bytes: 0\n",
                               read, write));
    }
    harness::TempDir dir_;
};

// Runs the plugin on the host with the history seeded in a fresh temporary
// directory relative to the run's own second; `tmp` keeps that directory.
harness::RunResult run_seeded(const Host& host, std::unique_ptr<harness::TempDir>& tmp,
                              const std::vector<std::string>& args, const std::vector<Sample>& samples,
                              const std::vector<Max>& maxima = {}) {
    // The harness supplies both the directory and the second that the samples' ages count back
    // from. Seeding has to come before the run, which reads the history and adds to it.
    return harness::run_seeded(tmp, DB_FILE, [&](const std::string& dir, long long now) {
        seed(dir, now, samples, maxima);
        return harness::run_plugin(PLUGIN, args, host.options(dir));
    });
}

const std::string TOP_LISTING =
    "\nTop 5 processes that generate the most I/O traffic:\n"
    "1. mysqld: 3.0GiB/1.0GiB (r/w)\n"
    "2. bash: 100.0B/200.0B (r/w)\n"
    "3. systemd: 0.0B/0.0B (r/w)";

// Three samples 50 minutes apart (so that a run a second late on a busy
// machine shows the same rates): on sda1 1.5 MiB/s read and 2 MiB/s written
// in the last period, 4 and 4.5 MiB/s over both; on sdb 19 MiB/s read in
// the last period, 18.5 MiB/s over both.
const std::vector<Sample> THREE_SAMPLES = {
    {"/dev/sda1", 6000, 76000 * MiB, 173000 * MiB}, {"/dev/sdb", 6000, 389000 * MiB, 10000 * MiB},
    {"/dev/sda1", 3000, 95500 * MiB, 194000 * MiB}, {"/dev/sdb", 3000, 443000 * MiB, 10000 * MiB},
};
// sda1 judged against the floor of 10 MiB/s (85 %), sdb against its own
// 20 MiB/s (92.5 %).
const std::vector<Max> MAXIMA = {{"/dev/sda1", "4194304"}, {"/dev/sdb", "20971520"}};

// The rates follow from the host's counters and THREE_SAMPLES. For sda1 the last period gives
// (100000 - 95500) / 3000 = 1.5 MiB/s read, and both periods give (100000 - 76000) / 6000 = 4 read
// and (200000 - 173000) / 6000 = 4.5 written, 8.5 in all. The cached 4 MiB/s is below the floor,
// so RWmax/s shows 10.0MiB. For sdb, (500000 - 389000) / 6000 = 18.5.
const std::string JUDGED_TABLE =
    "Name ! MntPnts           ! DvMppr ! RWmax/s ! R1/s    ! W1/s   ! R3/s    ! W3/s   ! RW3/s              \n"
    "-----+-------------------+--------+---------+---------+--------+---------+--------+--------------------\n"
    "sda1 ! / /var/lib/docker !        ! 10.0MiB ! 1.5MiB  ! 2.0MiB ! 4.0MiB  ! 4.5MiB ! 8.5MiB [WARNING]   \n"
    "sdb  ! /srv              !        ! 20.0MiB ! 19.0MiB ! 0.0B   ! 18.5MiB ! 0.0B   ! 18.5MiB [CRITICAL] \n";
// These are the kernel's running counters, not the rates, so they depend on the host's diskstats
// alone and stay the same whatever history is seeded.
const std::string JUDGED_PERFDATA =
    "|'sda1_busy_time'=5000c;;;0; 'sda1_read_bytes'=104857600000c;;;0; 'sda1_read_time'=300c;;;0; "
    "'sda1_write_bytes'=209715200000c;;;0; 'sda1_write_time'=700c;;;0; 'sdb_busy_time'=6000c;;;0; "
    "'sdb_read_bytes'=524288000000c;;;0; 'sdb_read_time'=900c;;;0; 'sdb_write_bytes'=10485760000c;;;0; "
    "'sdb_write_time'=80c;;;0;\n";
// Column widths follow the rows shown, so a table with sdb alone is narrower and cannot be cut out
// of JUDGED_TABLE.
const std::string SDB_TABLE =
    "Name ! MntPnts ! DvMppr ! RWmax/s ! R1/s    ! W1/s ! R3/s    ! W3/s ! RW3/s              \n"
    "-----+---------+--------+---------+---------+------+---------+------+--------------------\n"
    "sdb  ! /srv    !        ! 20.0MiB ! 19.0MiB ! 0.0B ! 18.5MiB ! 0.0B ! 18.5MiB [CRITICAL] \n";
const std::string SDB_PERFDATA =
    "|'sdb_busy_time'=6000c;;;0; 'sdb_read_bytes'=524288000000c;;;0; 'sdb_read_time'=900c;;;0; "
    "'sdb_write_bytes'=10485760000c;;;0; 'sdb_write_time'=80c;;;0;\n";
// The first line tells of the newest period, hence 19.0 and not the 18.5 of the whole window. sdb
// is named because its 19 MiB/s exceed the 1.5 + 2 = 3.5 MiB/s of sda1.
const std::string SDB_LINE = "/dev/sdb: 19.0MiB/s read1, 0.0B/s write1, 19.0MiB/s total, 20.0MiB/s max";

TEST(BlockdevThroughput, JudgesTheSustainedBandwidthAgainstEachDisksMaximum) {
    struct Case {
        const char* name;
        std::string mounts;
        std::vector<std::string> args;
        std::vector<Sample> samples;
        std::string out;
        int code;
    };
    // The code belongs to the disks judged before the run stops: sdc is mounted last and has no
    // history, so sda1 and sdb have already set critical when "Waiting for more data." is printed,
    // and the result is 2. In the restart case only sda1's oldest sample is above its present
    // counter; its last period is sound, yet the whole window is dropped and sdb alone fills the
    // table and the performance data. A bar in the expression is printed as "!", as a bar starts
    // the performance data.
    const Case cases[] = {
        {"warn and crit in the table, the busiest disk in the first line", "", {"--count", "3"}, THREE_SAMPLES,
         SDB_LINE + "\n\n" + JUDGED_TABLE + TOP_LISTING + JUDGED_PERFDATA, 2},
        {"always ok", "", {"--count", "3", "--always-ok"}, THREE_SAMPLES,
         SDB_LINE + "\n\n" + JUDGED_TABLE + TOP_LISTING + " (always ok)" + JUDGED_PERFDATA, 0},
        {"thresholds in percent", "", {"--count", "3", "--warning", "95", "--critical", "99"}, THREE_SAMPLES,
         SDB_LINE + "\n\n" +
             "Name ! MntPnts           ! DvMppr ! RWmax/s ! R1/s    ! W1/s   ! R3/s    ! W3/s   ! RW3/s   \n"
             "-----+-------------------+--------+---------+---------+--------+---------+--------+---------\n"
             "sda1 ! / /var/lib/docker !        ! 10.0MiB ! 1.5MiB  ! 2.0MiB ! 4.0MiB  ! 4.5MiB ! 8.5MiB  \n"
             "sdb  ! /srv              !        ! 20.0MiB ! 19.0MiB ! 0.0B   ! 18.5MiB ! 0.0B   ! 18.5MiB \n" +
             TOP_LISTING + JUDGED_PERFDATA,
         0},
        {"fewer samples than --count: current rates only", "", {}, THREE_SAMPLES,
         SDB_LINE + "\n" + TOP_LISTING + "\n", 0},
        {"a disk without a history waits, keeping the state of the disks before it",
         "/dev/sdc /new ext4 rw 0 0\n", {"--count", "3"}, THREE_SAMPLES, "Waiting for more data.\n", 2},
        {"--match from the start of the device path", "", {"--count", "3", "--match", "/dev/sd[b]"}, THREE_SAMPLES,
         SDB_LINE + " (disks matching `/dev/sd[b]`).\n\n" + SDB_TABLE + TOP_LISTING + SDB_PERFDATA, 2},
        // sda1's mount points read "/ /var/lib/docker".
        {"--match on the mount-point text, from its start", "", {"--count", "3", "--match", "/var|/srv"},
         THREE_SAMPLES,
         SDB_LINE + " (disks matching `/var!/srv`).\n\n" + SDB_TABLE + TOP_LISTING + SDB_PERFDATA, 2},
        {"--match is not searched inside the texts", "", {"--match", "sd"}, THREE_SAMPLES,
         "No I/O on `sd`.\n" + TOP_LISTING + "\n", 0},
        {"the first run waits", "", {}, {}, "Waiting for more data.\n", 0},
        {"a second run in the same second waits", "", {}, {{"/dev/sda1", 0, 900 * MiB, 1800 * MiB}},
         "Waiting for more data.\n", 0},
        {"a disk whose counters fell waits", "", {"--count", "2"}, {{"/dev/sda1", 60, 900000 * MiB, 1800 * MiB}},
         "Waiting for more data.\n", 0},
        {"a window across a restart of the counters is not judged", "", {"--count", "3"},
         {{"/dev/sda1", 6000, 900000 * MiB, 900000 * MiB}, THREE_SAMPLES[1], THREE_SAMPLES[2], THREE_SAMPLES[3]},
         SDB_LINE + "\n\n" + SDB_TABLE + TOP_LISTING + SDB_PERFDATA, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Host and temporary directory are new for each case, so neither extra mounts nor stored
        // samples carry over to the next one.
        const Host host(c.mounts);
        std::unique_ptr<harness::TempDir> tmp;
        harness::check_case(run_seeded(host, tmp, c.args, c.samples, MAXIMA), {c.name, c.args, c.out, c.code});
    }
}

TEST(BlockdevThroughput, ListsNoProcessesWhenNoneDidIo) {
    // Zero counters for all processes make the listing vanish along with its heading. No maximum
    // is seeded, so the disk's own rate of (500000 - 443000) / 3000 = 19 MiB/s, being above the
    // floor, becomes the maximum in the same run.
    const Host host("", false);
    std::unique_ptr<harness::TempDir> tmp;
    harness::check_case(run_seeded(host, tmp, {"--match", "/dev/sdb"}, {{"/dev/sdb", 3000, 443000 * MiB, 10000 * MiB}}),
                        {"no I/O", {},
                         "/dev/sdb: 19.0MiB/s read1, 0.0B/s write1, 19.0MiB/s total, 19.0MiB/s max (disks matching "
                         "`/dev/sdb`).\n",
                         0});
}

TEST(BlockdevThroughput, TheMaximumStartsAtTheFloorGrowsAndSurvivesRestarts) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::vector<Max> maxima;
        // sdb's maximum after the run lies in [low, high]; none: nothing stored.
        std::optional<std::pair<long long, long long>> after;
    };
    // A range with equal ends, for the cases whose result does not depend on how late the run
    // comes.
    const auto exactly = [](long long v) { return std::make_pair(v, v); };
    // In the first case 10 MiB in 3000 seconds is far below the floor, so 10485760 is stored and
    // not the rate. The lower bound of the second case, 19 MiB/s * 3000 / 3010, leaves room for a
    // run ten seconds late: the same bytes spread over a longer period give a smaller rate.
    const Case cases[] = {
        {"a new disk starts at 10 MiB/s", {{"/dev/sdb", 3000, 499990 * MiB, 10000 * MiB}}, {}, exactly(10485760)},
        // 19 MiB/s, a little less when the run comes a second late.
        {"a higher rate raises it", {{"/dev/sdb", 3000, 443000 * MiB, 10000 * MiB}}, {{"/dev/sdb", "11534336"}},
         std::make_pair(19 * MiB * 3000 / 3010, 19 * MiB)},
        {"a lower rate keeps it", {{"/dev/sdb", 3000, 443000 * MiB, 10000 * MiB}}, {{"/dev/sdb", "41943040"}},
         exactly(41943040)},
        {"an unreadable value counts as none", {{"/dev/sdb", 3000, 499990 * MiB, 10000 * MiB}},
         {{"/dev/sdb", "fast"}}, exactly(10485760)},
        // Counters that fell (a reboot) would give the fall as a rate.
        {"a restart never feeds it", {{"/dev/sdb", 60, 900000 * MiB, 10000 * MiB}}, {{"/dev/sdb", "11534336"}},
         exactly(11534336)},
        {"nor does the first run", {}, {}, std::nullopt},
    };
    const Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<harness::TempDir> tmp;
        // One seeded sample and the run's own fill a window of two, so the disk is judged as well
        // as measured.
        const auto run = run_seeded(host, tmp, {"--match", "/dev/sdb", "--count", "2"}, c.samples, c.maxima);
        // Critical is a proper result here, as a rate that raises the maximum is itself 100 % of
        // it. Codes such as 3, where the plugin gave up, are not.
        EXPECT_TRUE(run.code == 0 || run.code == 2) << run.out;
        const auto max = stored_max(tmp->path(), "/dev/sdb");
        // Compares presence first, so that the case without a stored value can skip the range, and
        // the reads of `after` below are never made on an empty optional.
        ASSERT_EQ(max.has_value(), c.after.has_value()) << max.value_or("none");
        if (!max) continue;
        EXPECT_GE(std::stoll(*max), c.after->first);
        EXPECT_LE(std::stoll(*max), c.after->second);
    }
}

TEST(BlockdevThroughput, EachDiskKeepsItsOwnSamplesInASharedFile) {
    // Two services, one per disk, take turns; a third disk is gone.
    std::vector<Sample> turns;
    // Writes ten rounds, oldest first, with sda1 half a minute older than the others in each. The
    // reads grow by 1 MiB a round, so a row can be told by its value: round t of sdb holds 500000
    // - t MiB.
    for (long long t = 10; t >= 1; --t) {
        turns.push_back({"/dev/sda1", t * 60 + 30, (100000 - t) * MiB, 200000 * MiB});
        turns.push_back({"/dev/sdb", t * 60, (500000 - t) * MiB, 10000 * MiB});
        turns.push_back({"/dev/sdz", t * 60, 0, 0});
    }
    const Host host;
    std::unique_ptr<harness::TempDir> tmp;
    const auto run = run_seeded(host, tmp, {"--match", "/dev/sda", "--count", "3"}, turns);
    EXPECT_EQ(run.code, 0) << run.out;
    // The table row proves that three samples of sda1 were found although rows of other disks lie
    // between them; limiting the query to the newest rows of the whole file would have missed
    // some.
    EXPECT_NE(run.out.find("\nsda1 ! / /var/lib/docker"), std::string::npos) << run.out;
    // The run matches sda1 only, yet the file is trimmed for the other disks too. sda1 keeps two
    // seeded rows and the new one, sdb keeps rounds 3, 2 and 1, whose smallest value is 500000 - 3
    // = 499997 MiB, and sdz, which is not mounted, loses its rows.
    EXPECT_EQ(stored(tmp->path(), "SELECT bd, count(*) AS n FROM perfdata GROUP BY bd ORDER BY bd;"),
              json::parse(R"([{"bd": "/dev/sda1", "n": 3}, {"bd": "/dev/sdb", "n": 3}])"));
    // sdb's newest three samples stay.
    EXPECT_EQ(stored(tmp->path(), "SELECT min(read_bytes) AS r FROM perfdata WHERE bd = '/dev/sdb';"),
              json::parse(fmt::format(R"([{{"r": {}}}])", 499997 * MiB)));
}

TEST(BlockdevThroughput, RefusesBadOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {"one sample gives no rate", {"--count", "1"},
         "argument --count: must be 2 or more (the number of samples a rate spans), not '1'"},
        {"a malformed expression", {"--match", "(sd"}, "contains one or more errors"},
    };
    const Host host;
    for (const auto& c : cases) {
        harness::TempDir tmp;
        const auto run = harness::run_plugin(PLUGIN, c.args, host.options(tmp.path()));
        EXPECT_EQ(run.code, 3) << c.name;
        // Searches both streams together, so the test does not depend on which one carries the
        // message.
        EXPECT_NE((run.out + run.err).find(c.error), std::string::npos) << c.name << ": " << run.out << run.err;
    }
}

TEST(BlockdevThroughput, UnreadableCountersEndUnknown) {
    harness::TempDir root;
    // The line breaks off after six fields. The tree has no mounts file either, so the expected
    // error also shows that bad counters are reported and not taken for a host without disks.
    root.write("proc/diskstats", "   8       1 sda1 1000 10 2048000\n");
    harness::TempDir tmp;
    harness::check_case(
        harness::run_plugin(PLUGIN, {}, {.env = {{"QMP_TEST_ROOT", root.path()}}, .tmpdir = tmp.path()}),
        {"bad diskstats", {},
         "The system statistics reader raised an error.\n\nCannot read the line \"   8       1 sda1 1000 10 2048000\" "
         "of /proc/diskstats: 6 fields\n",
         3});
}

// An ext4 image on a loop device of the test's own, mounted only in the
// mount namespace of each run, which writes to it with direct I/O first.
class LoopDisk {
public:
    // The image of 64 MiB has room for the 32 MiB a run writes. With -F mkfs.ext4 accepts a plain
    // file without asking, and losetup prints the device it picked, whose line end is stripped. If
    // that fails, `device_` stays empty and the test stops on it.
    LoopDisk() {
        const std::string image = dir_.path() + "/disk.img";
        make({"/usr/bin/truncate", "-s", "64M", image});
        make({"/sbin/mkfs.ext4", "-q", "-F", image});
        device_ = lib::txt::strip(make({"/sbin/losetup", "--find", "--show", image}));
    }
    // Detaches only what was attached. The members are destroyed after this body, so the image's
    // directory outlasts the loop device.
    ~LoopDisk() {
        if (!device_.empty()) (void)harness::run("/sbin/losetup", {"--detach", device_});
    }
    [[nodiscard]] const std::string& device() const { return device_; }
    [[nodiscard]] std::string mountpoint() const { return dir_.path() + "/mnt"; }
    // A run's setup: mount the image and write `mib` MiB to it.
    [[nodiscard]] std::string setup(int mib) const {
        // Direct I/O bypasses the page cache, so the writes have reached the device, and its
        // counters, when dd returns. The data file is the same in each run and is overwritten.
        return fmt::format("mkdir -p '{0}'\nmount '{1}' '{0}'\n"
                           "dd if=/dev/zero of='{0}/data' bs=1M count={2} oflag=direct status=none\n",
                           mountpoint(), device_, mib);
    }
    // The device's counters as the kernel has them now.
    [[nodiscard]] lib::diskstats::Counters counters() const {
        // Reads the real counters with the plugin's own reader. A failure is only noted here, as
        // ASSERT cannot be used in a function that returns a value; at() then throws if the device
        // has no entry.
        lib::procfs::Source source;
        auto disks = lib::diskstats::read_diskstats(source);
        EXPECT_TRUE(disks.ok) << disks.error;
        return disks.value.at(std::string(lib::diskstats::kernel_name(device_)));
    }

private:
    // Runs the first element as the program with the rest as its arguments and returns its output,
    // also after a failure, which is only recorded.
    static std::string make(const std::vector<std::string>& command) {
        const auto run = harness::run(command[0], {command.begin() + 1, command.end()});
        EXPECT_EQ(run.code, 0) << command[0] << ": " << run.err;
        return run.out;
    }
    harness::TempDir dir_;
    std::string device_;
};

TEST(BlockdevThroughput, RealLoopDevice) {
    const LoopDisk disk;
    ASSERT_FALSE(disk.device().empty());
    const std::string& bd = disk.device();
    const std::string name = lib::txt::replace_all(bd, "/dev/", "");
    const std::vector<std::string> args = {"--match", "/dev/loop", "--count", "2"};

    // Runs with a history of one sample: the counters as they are now,
    // `ago` seconds before the run, plus `offset` bytes written, then 32
    // MiB written in the run's namespace before the plugin reads them.
    long long seeded_at = 0;
    // A negative `ago` seeds nothing and so stands for a first run. The counters are read before
    // the setup writes, so the plugin sees at least 32 MiB more than the sample when `offset` is
    // 0. Without QMP_TEST_ROOT it reads the real /proc.
    auto run = [&](std::unique_ptr<harness::TempDir>& tmp, long long ago, long long offset,
                   const std::vector<Max>& maxima) {
        return harness::run_seeded(tmp, DB_FILE, [&](const std::string& dir, long long now) {
            seeded_at = now - ago;
            const auto c = disk.counters();
            if (ago >= 0)
                seed(dir, now,
                     {{bd, ago, static_cast<long long>(c.read_bytes), static_cast<long long>(c.write_bytes) + offset}},
                     maxima);
            return harness::run_plugin(PLUGIN, args, {.tmpdir = dir, .setup = disk.setup(32)});
        });
    };

    std::unique_ptr<harness::TempDir> tmp;
    // Taken before the first run, as the lower bound for the row that run stores; the file
    // system's own writes may add to the 32 MiB, so the check is for at least that much.
    const auto before = disk.counters();
    auto first = run(tmp, -1, 0, {});
    harness::check_case(first, {"first run", args, "Waiting for more data.\n", 0});
    const json row = stored(tmp->path(), "SELECT bd, mp, write_bytes FROM perfdata;");
    ASSERT_EQ(row.size(), 1u) << row.dump();
    EXPECT_EQ(row[0]["bd"], bd);
    EXPECT_EQ(row[0]["mp"], disk.mountpoint());
    EXPECT_GE(row[0]["write_bytes"].get<long long>(), static_cast<long long>(before.write_bytes) + 32 * MiB);

    // 32 MiB since a sample a second (or, on a busy machine, a few) before:
    // the new maximum, so 100 % of it.
    auto busy = run(tmp, 1, 0, {{bd, "1"}});
    EXPECT_EQ(busy.code, 2) << busy.out;
    EXPECT_EQ(busy.out.rfind(bd + ": ", 0), 0u) << busy.out;
    EXPECT_NE(busy.out.find(" [CRITICAL] \n"), std::string::npos) << busy.out;
    EXPECT_NE(busy.out.find("|'" + name + "_busy_time'="), std::string::npos) << busy.out;
    // The time between the seeded sample and the row the plugin stored, over which it computed the
    // rate. A missing timestamp counts as 0 and makes this negative, which the next check catches
    // before the division. Two seconds, for example, call for a maximum of at least 16 MiB/s.
    const long long seconds = harness::newest_timestamp(tmp->path(), DB_FILE).value_or(0) - seeded_at;
    ASSERT_GT(seconds, 0);
    EXPECT_GE(std::stoll(stored_max(tmp->path(), bd).value_or("0")), 32 * MiB / seconds);

    // Against a maximum of 1 TiB/s the same traffic is nothing.
    const std::string tib = std::to_string(1024 * 1024 * MiB);
    auto calm = run(tmp, 1, 0, {{bd, tib}});
    EXPECT_EQ(calm.code, 0) << calm.out;
    EXPECT_NE(calm.out.find("1.0TiB/s max (disks matching `/dev/loop`)."), std::string::npos) << calm.out;
    EXPECT_EQ(stored_max(tmp->path(), bd), tib);

    // A history from before the counters started anew.
    auto restarted = run(tmp, 60, 1024 * 1024 * MiB, {{bd, "12345678"}});
    harness::check_case(restarted, {"counters fell", args, "Waiting for more data.\n", 0});
    EXPECT_EQ(stored_max(tmp->path(), bd), "12345678");
    EXPECT_EQ(stored(tmp->path(), "SELECT count(*) AS n FROM perfdata;"), json::parse(R"([{"n": 2}])"));
}

}  // namespace
