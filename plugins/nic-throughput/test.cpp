/*
 * Apart from a check of --count, runs the plugin on prepared SQLite histories and compares the
 * status line, the performance data and what is left in the database. The rates follow from
 * arithmetic: seed stores samples aged relative to the time of the run, Counters supplies the
 * present counters, and the plugin divides the differences. run_seeded joins the two and hands
 * back the temporary directory, in which stored and stored_max look afterwards. The last two tests
 * use real interfaces in a network namespace instead of the fixed counters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/db_sqlite.hpp"
#include "lib/os/interfaces.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/sqlite.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace db = lib::db_sqlite;

constexpr const char* PLUGIN = "nic-throughput";
// This name, the table definition and the key built by max_key repeat the plugin's own. If one of
// them changes there and not here, the plugin no longer finds what the tests seed.
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-nic-throughput.db";
constexpr const char* TABLE =
    "name TEXT NOT NULL, bytes_sent INT NOT NULL, bytes_recv INT NOT NULL, packets_sent INT NOT NULL, "
    "packets_recv INT NOT NULL, errin INT NOT NULL, errout INT NOT NULL, dropin INT NOT NULL, "
    "dropout INT NOT NULL, timestamp INT NOT NULL";
constexpr long long MiB = 1048576;

// A sample of the history: the interface, how many seconds before the run,
// and its byte counters.
struct Sample {
    std::string name;
    // An age and not a time, so that the distance to the plugin's own sample stays the same
    // whenever the test runs.
    long long ago;
    long long recv;
    long long sent;
};
struct Max {
    std::string name;
    // Text, because the cache is also seeded with a value that is no number.
    std::string value;
};

std::string max_key(const std::string& name) { return fmt::format("nic-throughput-{}-throughput-max", name); }

// An ASSERT in here leaves only this function, not the test that called it; the test then goes on
// with an incomplete history and is marked as failed.
void seed(const std::string& tmpdir, long long now, const std::vector<Sample>& samples, const std::vector<Max>& maxima) {
    auto conn = db::connect(tmpdir, DB_FILE);
    ASSERT_TRUE(conn.ok) << conn.error;
    ASSERT_TRUE(db::create_table(conn.value, TABLE).ok);
    for (const auto& s : samples)
        ASSERT_TRUE(db::insert(conn.value, {{"name", s.name},
                                            {"bytes_sent", s.sent},
                                            {"bytes_recv", s.recv},
                                            {"packets_sent", 0},
                                            {"packets_recv", 0},
                                            {"errin", 0},
                                            {"errout", 0},
                                            {"dropin", 0},
                                            {"dropout", 0},
                                            {"timestamp", now - s.ago}})
                        .ok);
    // Committed before the maxima are written, because lib::cache::set gets the directory and file
    // name and not this connection, and SQLite lets only one writer in at a time.
    ASSERT_TRUE(db::commit(conn.value).ok);
    for (const auto& m : maxima) ASSERT_TRUE(lib::cache::set(max_key(m.name), m.value, 0, tmpdir, DB_FILE));
}

json stored(const std::string& tmpdir, const std::string& sql) { return harness::rows_in(tmpdir, DB_FILE, sql); }

std::optional<std::string> stored_max(const std::string& tmpdir, const std::string& name) {
    return lib::cache::get(max_key(name), tmpdir, DB_FILE);
}

// Fixed counters in a tree standing for "/" (the test-only QMP_TEST_ROOT;
// the kernel lets no file be bound over /proc/net/dev, which lies below the
// reading process's own /proc/<pid>): eth0 has received 6000 MiB and sent
// 3000 MiB, wg0 100 MiB and 50 MiB; docker0 and lo carry traffic too.
class Counters {
public:
    Counters() {
        // After the name come eight receive fields, then eight transmit fields. eth0 thus has 4000
        // packets, 1 error and 2 drops received, and 3000, 3 and 4 sent, all different so that a
        // mixed-up column shows.
        dir_.write(
            "proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
            "carrier compressed\n"
            "    lo:    5000      50    0    0    0     0          0         0     5000      50    0    0    0     0  "
            "     0          0\n" +
                fmt::format("  eth0: {} 4000 1 2 0 0 0 0 {} 3000 3 4 0 0 0 0\n", 6000 * MiB, 3000 * MiB) +
                "docker0: 900000 90 0 0 0 0 0 0 800000 80 0 0 0 0 0 0\n" +
                fmt::format("   wg0: {} 100 0 0 0 0 0 0 {} 50 0 0 0 0 0 0\n", 100 * MiB, 50 * MiB));
    }
    [[nodiscard]] harness::RunOptions options(const std::string& tmpdir) const {
        return {.env = {{"QMP_TEST_ROOT", dir_.path()}}, .tmpdir = tmpdir};
    }

private:
    harness::TempDir dir_;
};

harness::RunResult run_seeded(const Counters& counters, std::unique_ptr<harness::TempDir>& tmp,
                              const std::vector<std::string>& args, const std::vector<Sample>& samples,
                              const std::vector<Max>& maxima = {}) {
    // Seeding happens inside the callback because only there are the directory and the time of the
    // run known.
    return harness::run_seeded(tmp, DB_FILE, [&](const std::string& dir, long long now) {
        seed(dir, now, samples, maxima);
        return harness::run_plugin(PLUGIN, args, counters.options(dir));
    });
}

// Two samples a minute apart: eth0 received 6 MiB/s and sent 3 MiB/s in
// the last minute, 5.5 and 3 MiB/s over both; wg0 1024 and 512 B/s, then
// 1000.5 and 256 B/s.
const std::vector<Sample> THREE_SAMPLES = {
    {"eth0", 120, 5340 * MiB, 2640 * MiB},
    {"wg0", 120, 100 * MiB - 120060, 50 * MiB - 30720},
    {"eth0", 60, 5640 * MiB, 2820 * MiB},
    {"wg0", 60, 100 * MiB - 61440, 50 * MiB - 30720},
};
// Only eth0 gets a stored maximum; wg0 has none and starts at the same 10 MiB/s, so both table
// rows show 10.0MiB.
const std::vector<Max> ETH0_MAX = {{"eth0", "10485760"}};

// eth0 sustains 8.5 MiB/s, between the limits of 8 and 9 MiB/s that 80 and 90 percent of 10 MiB/s
// give. The line above the table names eth0 because its current throughput is the highest.
const std::string JUDGED =
    "eth0: 6.0MiB/s rx, 3.0MiB/s tx (current)\n\n"
    "Interface ! rxtx-max/s ! rx1/s  ! tx1/s  ! rx3/s   ! tx3/s  ! rxtx3/s          \n"
    "----------+------------+--------+--------+---------+--------+------------------\n"
    "eth0      ! 10.0MiB    ! 6.0MiB ! 3.0MiB ! 5.5MiB  ! 3.0MiB ! 8.5MiB [WARNING] \n"
    "wg0       ! 10.0MiB    ! 1.0KiB ! 512.0B ! 1000.5B ! 256.0B ! 1.2KiB";
// The rates ending in 1 are whole numbers, as the plugin divides integers there; those ending in
// 15 are decimals. Packets, errors and drops are plain counters without a rate.
const std::string JUDGED_PERFDATA =
    "|'eth0_bytes_recv'=6291456000c;;;0; 'eth0_bytes_recv_per_second1'=6291456B;;;0;10485760 "
    "'eth0_bytes_sent'=3145728000c;;;0; 'eth0_bytes_sent_per_second1'=3145728B;;;0;10485760 "
    "'eth0_packets_sent'=3000c;;;0; 'eth0_packets_recv'=4000c;;;0; 'eth0_errin'=1c;;;0; 'eth0_errout'=3c;;;0; "
    "'eth0_dropin'=2c;;;0; 'eth0_dropout'=4c;;;0; 'eth0_throughput1'=9437184;;;0;10485760 "
    "'eth0_bytes_recv_per_second15'=5767168.0B;;;0;10485760 'eth0_bytes_sent_per_second15'=3145728.0B;;;0;10485760 "
    "'eth0_throughput15'=8912896.0;8388608.0;9437184.0;0;10485760 "
    "'wg0_bytes_recv'=104857600c;;;0; 'wg0_bytes_recv_per_second1'=1024B;;;0;10485760 "
    "'wg0_bytes_sent'=52428800c;;;0; 'wg0_bytes_sent_per_second1'=512B;;;0;10485760 "
    "'wg0_packets_sent'=50c;;;0; 'wg0_packets_recv'=100c;;;0; 'wg0_errin'=0c;;;0; 'wg0_errout'=0c;;;0; "
    "'wg0_dropin'=0c;;;0; 'wg0_dropout'=0c;;;0; 'wg0_throughput1'=1536;;;0;10485760 "
    "'wg0_bytes_recv_per_second15'=1000.5B;;;0;10485760 'wg0_bytes_sent_per_second15'=256.0B;;;0;10485760 "
    "'wg0_throughput15'=1256.5;8388608.0;9437184.0;0;10485760\n";

TEST(NicThroughput, JudgesTheSustainedThroughputInNameOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Sample> samples;
        std::string out;
        int code;
    };
    // docker0 sorts before eth0 and has only the sample of the run itself, so that case stops with
    // code 0 before eth0 is judged. In the case of fallen counters eth0 is judged first and
    // reaches WARNING; then wg0, with 90 MiB sent before and 50 MiB now, stops the run and code 1
    // remains.
    const Case cases[] = {
        {"the table in name order, labels ending in 15 whatever the count",
         {"--count", "3", "--ignore", "docker"}, THREE_SAMPLES, JUDGED + JUDGED_PERFDATA, 1},
        {"always ok", {"--count", "3", "--ignore", "docker", "--always-ok"}, THREE_SAMPLES,
         JUDGED + " (always ok)" + JUDGED_PERFDATA, 0},
        {"docker0 has no history yet",
         {"--count", "3", "--ignore", "wg"}, THREE_SAMPLES, "Waiting for more data.\n", 0},
        {"the first run waits", {}, {}, "Waiting for more data.\n", 0},
        {"counters that fell wait, keeping the state reached",
         {"--count", "3", "--ignore", "docker"},
         {THREE_SAMPLES[0], THREE_SAMPLES[2], {"wg0", 60, 100 * MiB, 90 * MiB}}, "Waiting for more data.\n", 1},
        {"only ignored interfaces", {"--ignore", "eth", "--ignore", "wg", "--ignore", "docker"}, THREE_SAMPLES,
         "No I/O.\n", 0},
        {"a run in the same second counts as one second",
         {"--count", "2", "--ignore", "docker", "--ignore", "wg"}, {{"eth0", 0, 6000 * MiB - 1024, 3000 * MiB}},
         "eth0: 1.0KiB/s rx, 0.0B/s tx (current)\n\n"
         "Interface ! rxtx-max/s ! rx1/s  ! tx1/s ! rx2/s  ! tx2/s ! rxtx2/s \n"
         "----------+------------+--------+-------+--------+-------+---------\n"
         "eth0      ! 10.0MiB    ! 1.0KiB ! 0.0B  ! 1.0KiB ! 0.0B  ! 1.0KiB"
         "|'eth0_bytes_recv'=6291456000c;;;0; 'eth0_bytes_recv_per_second1'=1024B;;;0;10485760 "
         "'eth0_bytes_sent'=3145728000c;;;0; 'eth0_bytes_sent_per_second1'=0B;;;0;10485760 "
         "'eth0_packets_sent'=3000c;;;0; 'eth0_packets_recv'=4000c;;;0; 'eth0_errin'=1c;;;0; 'eth0_errout'=3c;;;0; "
         "'eth0_dropin'=2c;;;0; 'eth0_dropout'=4c;;;0; 'eth0_throughput1'=1024;;;0;10485760 "
         "'eth0_bytes_recv_per_second15'=1024.0B;;;0;10485760 'eth0_bytes_sent_per_second15'=0.0B;;;0;10485760 "
         "'eth0_throughput15'=1024.0;8388608.0;9437184.0;0;10485760\n",
         0},
    };
    const Counters counters;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One directory for each case; a shared one would carry samples and maxima from case to
        // case. The counters are only read and can be shared.
        std::unique_ptr<harness::TempDir> tmp;
        harness::check_case(run_seeded(counters, tmp, c.args, c.samples, ETH0_MAX), {c.name, c.args, c.out, c.code});
    }
}

TEST(NicThroughput, ANewInterfaceIsJudgedAgainstTenMiBUntilItsSecondRate) {
    struct Case {
        const char* name;
        std::vector<Max> maxima;
        std::string max_after;
        int code;
    };
    // 50 MiB/s received in the last minute.
    const Case cases[] = {
        {"no maximum yet: 10 MiB/s, whatever the first rate", {}, "10485760", 2},
        {"an unreadable maximum counts as none", {{"eth0", "fast"}}, "10485760", 2},
        {"a higher rate raises the maximum", {{"eth0", "10485760"}}, "52428800", 2},
        {"a lower rate keeps it", {{"eth0", "104857600"}}, "104857600", 0},
    };
    const Counters counters;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<harness::TempDir> tmp;
        // 3000 MiB in 60 seconds are 50 MiB/s, and with two samples the sustained rate equals the
        // current one. Against 10 MiB/s that is CRITICAL; a maximum raised to 52428800 makes it
        // 100 percent, still CRITICAL; against 100 MiB/s it is half, hence OK.
        const auto run = run_seeded(counters, tmp, {"--count", "2", "--ignore", "docker", "--ignore", "wg"},
                                    {{"eth0", 60, 6000 * MiB - 3000 * MiB, 3000 * MiB}}, c.maxima);
        EXPECT_EQ(run.code, c.code) << run.out;
        EXPECT_EQ(stored_max(tmp->path(), "eth0"), c.max_after);
    }
    // Counters that fell leave the maximum alone.
    std::unique_ptr<harness::TempDir> tmp;
    // 9000 MiB before and 6000 MiB now give a negative rate, so the plugin stops before it looks
    // at the maximum. 12345678 differs from the starting value, so finding it again shows that it
    // was kept.
    const auto fell = run_seeded(counters, tmp, {"--count", "2", "--ignore", "docker", "--ignore", "wg"},
                                 {{"eth0", 60, 9000 * MiB, 3000 * MiB}}, {{"eth0", "12345678"}});
    harness::check_case(fell, {"fell", {}, "Waiting for more data.\n", 0});
    EXPECT_EQ(stored_max(tmp->path(), "eth0"), "12345678");
}

TEST(NicThroughput, EachInterfaceKeepsItsOwnSamplesInASharedFile) {
    // Two services with different --ignore lists take turns; gone0 is gone.
    std::vector<Sample> turns;
    // From the oldest to the newest, as real runs would insert them. The received bytes of eth0
    // and wg0 fall short of the present by t, which lets the smallest value left tell how far back
    // the kept samples reach.
    for (long long t = 10; t >= 1; --t) {
        turns.push_back({"eth0", t * 60 + 30, 6000 * MiB - t, 3000 * MiB});
        turns.push_back({"wg0", t * 60, 100 * MiB - t, 50 * MiB});
        turns.push_back({"gone0", t * 60, 0, 0});
    }
    const Counters counters;
    std::unique_ptr<harness::TempDir> tmp;
    // This run ignores wg0 and therefore adds no sample for it, but must still cut its rows to
    // three.
    const auto run = run_seeded(counters, tmp, {"--count", "3", "--ignore", "wg", "--ignore", "docker"}, turns);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("\neth0      ! 10.0MiB"), std::string::npos) << run.out;
    // eth0 keeps the new sample and those of t = 1 and 2, so its minimum is 6000 MiB - 2; wg0
    // keeps t = 1, 2 and 3, hence 100 MiB - 3. gone0 has no rows left, as it is not among the
    // counters.
    EXPECT_EQ(stored(tmp->path(), "SELECT name, count(*) AS n, min(bytes_recv) AS r FROM perfdata GROUP BY name "
                                  "ORDER BY name;"),
              json::parse(fmt::format(R"([{{"name": "eth0", "n": 3, "r": {}}}, {{"name": "wg0", "n": 3, "r": {}}}])",
                                      6000 * MiB - 2, 100 * MiB - 3)));
}

TEST(NicThroughput, RefusesACountBelowTwo) {
    // Refused while the arguments are parsed, so no history is seeded. The message is expected on
    // the error stream, with exit code 3.
    const auto run = harness::run_plugin(PLUGIN, {"--count", "1"});
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("argument --count: must be 2 or more (the number of samples a rate spans), not '1'"),
              std::string::npos)
        << run.out << run.err;
}

// Linux takes "|" in an interface's name, and /proc/net/dev lists it like
// any other: a veth pair "p|pe" and "q|q" in a namespace of the test's own,
// never up, so its counters stay 0. The name is shown as every text on the
// status line shows "|", and kept in the performance data's labels.
TEST(NicThroughput, AnInterfaceNamedWithABar) {
    const harness::NetnsPair pair;
    // Both ends are created in the same namespace, so q|q is listed beside p|pe and has to be
    // ignored in the arguments, as does the pair's own veth interface.
    const auto added = harness::run("/usr/sbin/ip", {"-n", pair.a, "link", "add", "name", "p|pe", "type", "veth",
                                                     "peer", "name", "q|q"});
    ASSERT_EQ(added.code, 0) << added.err;
    const std::vector<std::string> args = {"--count", "2", "--ignore", "veth", "--ignore", "q"};
    std::unique_ptr<harness::TempDir> tmp;
    const auto run = harness::run_seeded(tmp, DB_FILE, [&](const std::string& dir, long long now) {
        // One earlier sample with counters of 0 is enough for --count 2 and gives a rate of 0, so
        // the message stays "No I/O." although the table is shown.
        seed(dir, now, {{"p|pe", 60, 0, 0}}, {});
        return harness::run_plugin(PLUGIN, args, {.tmpdir = dir, .netns = pair.a});
    });
    harness::check_case(
        run, {"a bar in the name", args,
              "No I/O.\n\n"
              "Interface ! rxtx-max/s ! rx1/s ! tx1/s ! rx2/s ! tx2/s ! rxtx2/s \n"
              "----------+------------+-------+-------+-------+-------+---------\n"
              "p!pe      ! 10.0MiB    ! 0.0B  ! 0.0B  ! 0.0B  ! 0.0B  ! 0.0B"
              "|'p|pe_bytes_recv'=0c;;;0; 'p|pe_bytes_recv_per_second1'=0B;;;0;10485760 "
              "'p|pe_bytes_sent'=0c;;;0; 'p|pe_bytes_sent_per_second1'=0B;;;0;10485760 "
              "'p|pe_packets_sent'=0c;;;0; 'p|pe_packets_recv'=0c;;;0; 'p|pe_errin'=0c;;;0; 'p|pe_errout'=0c;;;0; "
              "'p|pe_dropin'=0c;;;0; 'p|pe_dropout'=0c;;;0; 'p|pe_throughput1'=0;;;0;10485760 "
              "'p|pe_bytes_recv_per_second15'=0.0B;;;0;10485760 'p|pe_bytes_sent_per_second15'=0.0B;;;0;10485760 "
              "'p|pe_throughput15'=0.0;8388608.0;9437184.0;0;10485760\n",
              0});
    // The seeded row and the plugin's own bear the same unchanged name; if the plugin stored the
    // shown form p!pe, the two would not be found as one interface.
    EXPECT_EQ(stored(tmp->path(), "SELECT name FROM perfdata ORDER BY rowid;"),
              json::parse(R"([{"name": "p|pe"}, {"name": "p|pe"}])"));
}

// A network namespace of the test's own holding lo and one end of a veth
// pair; each run first sends about 1.4 MB over the pair.
TEST(NicThroughput, RealVethPair) {
    const harness::NetnsPair pair;
    // 1000 datagrams of 1400 bytes make 1400000 bytes of payload, and the headers come on top. The
    // ping beforehand resolves the peer's link-layer address; packets sent before that wait in a
    // short queue and can be dropped.
    const std::string send = fmt::format(
        "ping -c 1 -W 2 {0} > /dev/null\n"
        "/usr/bin/python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "[s.sendto(b'x' * 1400, ('{0}', 9)) for _ in range(1000)]\"\n",
        harness::NetnsPair::B_V4);
    // Reads the namespace's counters with the plugin's own parser. A lambda that returns a value
    // cannot use ASSERT, so without a match it records a failure and returns an empty set of
    // counters.
    auto veth0 = [&]() {
        const auto cat = harness::run("/bin/cat", {"/proc/net/dev"}, {.netns = pair.a});
        auto found = lib::interfaces::parse_net_dev(cat.out);
        EXPECT_TRUE(found.ok) << found.error;
        for (const auto& c : found.value)
            if (c.name == harness::NetnsPair::INTERFACE) return c;
        ADD_FAILURE() << cat.out;
        return lib::interfaces::Counters{};
    };
    const std::vector<std::string> args = {"--count", "2"};
    long long seeded_at = 0;
    auto run = [&](std::unique_ptr<harness::TempDir>& tmp, bool history, const std::vector<Max>& maxima) {
        return harness::run_seeded(tmp, DB_FILE, [&](const std::string& dir, long long now) {
            seeded_at = now - 1;
            // Read before the setup command sends, so that the whole burst lies between the seeded
            // sample and the plugin's own.
            const auto c = veth0();
            if (history)
                seed(dir, now, {{"veth0", 1, static_cast<long long>(c.bytes_recv), static_cast<long long>(c.bytes_sent)}},
                     maxima);
            return harness::run_plugin(PLUGIN, args, {.tmpdir = dir, .setup = send, .netns = pair.a});
        });
    };

    std::unique_ptr<harness::TempDir> tmp;
    const auto before = veth0();
    harness::check_case(run(tmp, false, {}), {"first run", args, "Waiting for more data.\n", 0});
    const json rows = stored(tmp->path(), "SELECT name, bytes_sent FROM perfdata;");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();  // lo is skipped
    EXPECT_EQ(rows[0]["name"], "veth0");
    // The earlier reading was taken ahead of the run, so the difference contains the burst; other
    // packets can only add to it, hence at least and not equal.
    EXPECT_GE(rows[0]["bytes_sent"].get<long long>(), static_cast<long long>(before.bytes_sent) + 1400000);

    // The traffic since a sample a second (or, on a busy machine, a few)
    // before is the new maximum, so 100 % of it.
    const auto busy = run(tmp, true, {{"veth0", "1000"}});
    // The stored 1000 is exceeded, so the maximum becomes the current rate. With two samples the
    // sustained rate is the same apart from rounding, about 100 percent and above the limit of 90.
    EXPECT_EQ(busy.code, 2) << busy.out;
    EXPECT_EQ(busy.out.rfind("veth0: ", 0), 0u) << busy.out;
    EXPECT_NE(busy.out.find(" [CRITICAL]|'veth0_bytes_recv'="), std::string::npos) << busy.out;
    // A missing timestamp counts as 0 and makes the difference negative, so the assertion below
    // stops the test before the division.
    const long long seconds = harness::newest_timestamp(tmp->path(), DB_FILE).value_or(0) - seeded_at;
    ASSERT_GT(seconds, 0);
    // A slow machine stretches the interval the plugin divides by, so the lower bound shrinks with
    // it.
    EXPECT_GE(std::stoll(stored_max(tmp->path(), "veth0").value_or("0")), 1400000 / seconds);

    // 1 TiB/s is far above what the burst can reach, so the run is OK and must leave the stored
    // maximum as it is.
    const std::string tib = std::to_string(1024 * 1024 * MiB);
    const auto calm = run(tmp, true, {{"veth0", tib}});
    EXPECT_EQ(calm.code, 0) << calm.out;
    EXPECT_NE(calm.out.find("\nveth0     ! 1.0TiB "), std::string::npos) << calm.out;
    EXPECT_EQ(stored_max(tmp->path(), "veth0"), tib);
}

}  // namespace
