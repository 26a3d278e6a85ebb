// fwgate-traffic against a FortiGate stand-in on loopback (TLS, the test CA)
// that plays a sequence of interface answers, one per run. Each run sees its
// own minute of a fixed day (libfaketime), so the rates are exact; the
// history is the real SQLite file in the runs' temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/db_sqlite.hpp"
#include "testing/fortios.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-traffic";
constexpr const char* INTERFACES = "monitor/system/interface/select";
// This has to be the file name the plugin uses, because one test opens the history directly to
// count its rows.
constexpr const char* DB_FILE = "quorvane-monitoring-plugins-fwgate-traffic.db";
constexpr const char* FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A run in the given temporary directory whose clock stands still at
// 2030-01-01 00:<minute>:00 (a ticking clock would drift by the run's start-up
// time on a busy machine; the monotonic clock, which time-outs use, is real).
harness::RunOptions at_minute(const std::string& tmpdir, int minute) {
    // An unset variable makes getenv return null, which must not be handed to std::string. Options
    // that are already set are kept, and the new one is added after a colon.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The sanitizer's runtime would refuse to run behind a preloaded library.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return {.env = {{"LD_PRELOAD", FAKETIME_LIBRARY},
                    {"FAKETIME", fmt::format("2030-01-01 00:{:02}:00", minute)},
                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                    {"ASAN_OPTIONS", asan}},
            .tmpdir = tmpdir};
}

// The received bytes come before the sent ones in the parameters. The link is json so that a test
// can pass true as well as 1. Members such as the MAC address and the packet counters are not read
// by the plugin and only make the record look like a full answer.
json interface(const char* name, long long rx, long long tx, const json& link, double speed) {
    return {{"id", name},  {"name", name},       {"alias", ""},     {"mac", "00:09:0f:09:00:01"},
            {"link", link}, {"speed", speed},    {"duplex", 1},     {"tx_packets", 10},
            {"rx_packets", 20}, {"tx_bytes", tx}, {"rx_bytes", rx}, {"tx_errors", 0}};
}

class FwgateTraffic : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing library gives this
    // one message instead of a series of wrong rates.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(FAKETIME_LIBRARY)) << "libfaketime is missing: tools/deps test";
    }
    // Each test gets its own directory and therefore starts without any history. Runs within a
    // test share it, which is how one run finds the samples of those before.
    harness::TempDir tmp;
};

// Seven runs a minute apart. wan1 moves 100000000 bytes/s in (800000000
// bit/s, exactly the default warning threshold) and 10000 out, until the
// appliance restarts before the sixth run; port1 moves 1000 and 2000 bytes/s.
// wan1 comes first in every answer.
TEST_F(FwgateTraffic, RatesLinkChangesAndResets) {
    json answers = json::array();
    for (int run = 1; run <= 7; ++run) {
        // This is the number of whole minutes since the first run. Counters grow with it, so wan1
        // receives 6000000000 bytes per step, which over 60 seconds makes 100000000 bytes per
        // second.
        const long long n = run - 1;
        long long wan_rx = 6'000'000'000 * n, wan_tx = 600'000 * n;
        // Both counters fall far below those of the run before, from 24000000000 to 1000 for the
        // received bytes. The drop is how a restart shows in the samples.
        if (run == 6) wan_rx = 1000, wan_tx = 500;
        // One ordinary minute is added to the counters after the restart, so the interval between
        // the sixth and the seventh run has the usual rate again.
        if (run == 7) wan_rx = 1000 + 6'000'000'000, wan_tx = 500 + 600'000;
        // The speed differs from the first run in runs 5 and 6, the link of port1 in runs 4 to 6.
        // In run 7 both are back at their recorded values, so nothing is reported any more.
        const double wan_speed = run == 5 || run == 6 ? 100.0 : 1000.0;
        const bool port_link = run < 4 || run == 7;
        answers.push_back(fortios::results({{"wan1", interface("wan1", wan_rx, wan_tx, true, wan_speed)},
                                            {"port1", interface("port1", 60'000 * n, 120'000 * n, port_link, 1000)}}));
    }
    // The route gets the whole list of answers, from which each run takes the next one. An
    // additional run in between would shift all later expectations.
    fortios::Appliance fw{{fortios::route(INTERFACES, "", answers)}};

    // The messages follow the order of the answer, so wan1 comes before port1. The link was sent
    // as true and false but reads 1 and 0, the form in which it is stored.
    const std::string changes =
        "Speed rate for wan1 changed from 1000.0 to 100.0 (WARN). Link state for port1 changed from 1 to 0 (WARN). ";
    const std::string saturated = "Bandwidth saturation for wan1: 95.4MiB/9.8KiB bps (rx/tx) is too high ([WARNING]). ";
    // The items list port1 first, although wan1 leads every answer, because the rates come in the
    // order of the history query. Only the current rates of wan1 vary between runs: they are 0.0
    // after the restart, while its long rates stay the same.
    auto perfdata = [](const std::string& wan1_current, const char* warn, const char* crit) {
        std::string out;
        const std::pair<std::string, std::string> items[] = {
            {"port1_rx1", "1000.0"}, {"port1_tx1", "2000.0"}, {"port1_rxn", "1000.0"},   {"port1_txn", "2000.0"},
            {"wan1_rx1", ""},        {"wan1_tx1", ""},        {"wan1_rxn", "100000000.0"}, {"wan1_txn", "10000.0"}};
        for (const auto& [label, value] : items) {
            std::string v = value;
            if (label == "wan1_rx1") v = wan1_current == "reset" ? "0.0" : "100000000.0";
            if (label == "wan1_tx1") v = wan1_current == "reset" ? "0.0" : "10000.0";
            out += fmt::format("{}'{}'={}B;{};{};0;", out.empty() ? "" : " ", label, v, warn, crit);
        }
        return out + "\n";
    };
    // Five samples give the first rates in run 5. Run 6 looks at runs 2 to 6, where the interval
    // with the restart drops out and three remain: 18000000000 bytes in 180 seconds are still
    // 100000000 per second. Run 7 raises the thresholds so that 800000000 bits no longer reach the
    // warning. With no messages left, the line about the busiest interface appears.
    const Case runs[] = {
        {"1st: tables made, states recorded", fw.args(), "Waiting for more data.\n", 0},
        {"2nd", fw.args(), "Waiting for more data.\n", 0},
        {"3rd", fw.args(), "Waiting for more data.\n", 0},
        {"4th: port1 down, not shown yet", fw.args(), "Waiting for more data.\n", 0},
        {"5th: rates over four intervals", fw.args(),
         changes + saturated +
             "\ninterface        ! rx1bps  ! tx1bps ! rx5bps  ! tx5bps \n"
             "-----------------+---------+--------+---------+--------\n"
             "port1            ! 1000.0B ! 2.0KiB ! 1000.0B ! 2.0KiB \n"
             "wan1 ([WARNING]) ! 95.4MiB ! 9.8KiB ! 95.4MiB ! 9.8KiB|" +
             perfdata("", "100000000.0", "112500000.0"),
         1},
        {"6th: a restart leaves out its interval, changes still shown", fw.args(),
         changes + saturated +
             "\ninterface        ! rx1bps  ! tx1bps ! rx5bps  ! tx5bps \n"
             "-----------------+---------+--------+---------+--------\n"
             "port1            ! 1000.0B ! 2.0KiB ! 1000.0B ! 2.0KiB \n"
             "wan1 ([WARNING]) ! 0.0B    ! 0.0B   ! 95.4MiB ! 9.8KiB|" +
             perfdata("reset", "100000000.0", "112500000.0"),
         1},
        {"7th: all back, the busiest interface heads", fw.args({"-w", "900000000", "-c", "1000000000"}),
         "wan1: 95.4MiB/9.8KiB bps (rx/tx, current).\n"
         "interface ! rx1bps  ! tx1bps ! rx5bps  ! tx5bps \n"
         "----------+---------+--------+---------+--------\n"
         "port1     ! 1000.0B ! 2.0KiB ! 1000.0B ! 2.0KiB \n"
         "wan1      ! 95.4MiB ! 9.8KiB ! 95.4MiB ! 9.8KiB|" +
             perfdata("", "112500000.0", "125000000.0"),
         0},
    };
    int minute = 0;
    // Each run is set one minute after the one before, which makes every interval exactly 60
    // seconds. The order matters, since every run builds on the history left by the earlier ones.
    for (const auto& c : runs) fortios::check(PLUGIN, c, at_minute(tmp.path(), minute++));
}

// "127.0.0.1:<port>" and "127.0.01:<port>" (the same address, written
// otherwise) reduce to the same letters and digits; they still keep
// tables of their own.
TEST_F(FwgateTraffic, EveryHostnameHasItsOwnTables) {
    // The counters never change, so as soon as there are two samples every rate is exactly 0.0.
    // The output then depends only on whether a history exists.
    fortios::Appliance fw{{fortios::route(
        INTERFACES, "", fortios::results({{"lan", interface("lan", 5000, 5000, 1, 100)}}))}};
    const auto other = [&] {
        auto args = fw.args({"--count", "2"});
        args[1] = "127.0.01:" + std::to_string(fw.server.port());
        return args;
    }();
    // With a count of 2 the long rate covers a single interval, the same one as the current rate,
    // and the headings read rx2bps and tx2bps.
    const std::string idle = "interface ! rx1bps ! tx1bps ! rx2bps ! tx2bps \n"
                             "----------+--------+--------+--------+--------\n"
                             "lan       ! 0.0B   ! 0.0B   ! 0.0B   ! 0.0B|"
                             "'lan_rx1'=0.0B;100000000.0;112500000.0;0; 'lan_tx1'=0.0B;100000000.0;112500000.0;0; "
                             "'lan_rxn'=0.0B;100000000.0;112500000.0;0; 'lan_txn'=0.0B;100000000.0;112500000.0;0;\n";
    fortios::check(PLUGIN, {"first", fw.args({"--count", "2"}), "Waiting for more data.\n", 0}, at_minute(tmp.path(), 0));
    fortios::check(PLUGIN, {"second", fw.args({"--count", "2"}), idle, 0}, at_minute(tmp.path(), 1));
    // If the two names shared their tables, this run would find the two earlier samples and print
    // rates. Waiting for data shows that it began a history of its own.
    fortios::check(PLUGIN, {"other name, own history", other, "Waiting for more data.\n", 0}, at_minute(tmp.path(), 2));

    // Both appliances' tables in the one file: a state row each, two
    // samples of the first one, one of the other.
    const std::string first = lib::txt::identifier(fw.host), second = lib::txt::identifier(other[1]);
    ASSERT_NE(first, second);
    auto db = lib::db_sqlite::connect(tmp.path(), DB_FILE);
    ASSERT_TRUE(db.ok) << db.error;
    auto tables = lib::db_sqlite::select(
        db.value, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;", json::object(), false, false);
    // The query result is checked before its value is used, so an SQL error shows up as its own
    // message and not as a wrong number of tables.
    ASSERT_TRUE(tables.ok) << tables.error;
    // Two tables for each of the two names make four. A shared table would lower the number.
    EXPECT_EQ(tables.value.size(), 4u) << tables.value.dump();
    // The state tables hold one row each although the first name ran twice, because a state is
    // recorded only at the first sighting. The samples grow with every run up to the count.
    const std::pair<std::string, int> expected[] = {
        {"state_" + first, 1}, {"state_" + second, 1}, {"perfdata_" + first, 2}, {"perfdata_" + second, 1}};
    for (const auto& [table, n] : expected) {
        // The last argument asks for one row instead of a list, so the count can be read directly
        // by its column name.
        auto rows = lib::db_sqlite::select(db.value, "SELECT count(*) AS n FROM \"" + table + "\";", json::object(), true);
        ASSERT_TRUE(rows.ok) << rows.error;
        EXPECT_EQ(rows.value["n"], n) << table;
    }
}

TEST_F(FwgateTraffic, RefusedCommandLinesAndAnswers) {
    // The token picks the answer. Both broken records also lack a speed, yet the messages name
    // other members, because the plugin reads the name first, then the counters, and only then the
    // speed.
    fortios::Appliance fw{{
        fortios::route(INTERFACES, "", fortios::results(json::array()), "tok-list"),
        fortios::route(INTERFACES, "", fortios::results({{"lan", {{"name", "lan"}, {"rx_bytes", 1}, {"tx_bytes", "x"}}}}),
                       "tok-text"),
        fortios::route(INTERFACES, "", fortios::results({{"v.10", {{"rx_bytes", 1}, {"tx_bytes", 1}}}}), "tok-nameless"),
    }};
    // The key "v.10" holds a dot and still appears whole in the message, as the record is found by
    // its key and not by splitting a path.
    const Case cases[] = {
        {"results not an object", fw.args({}, "tok-list"), "The answer's \"results\" is no object: []\n", 3},
        {"counter not a number", fw.args({}, "tok-text"),
         "lib::jsonpath::WrongType: \"results.lan.tx_bytes\" is no number in the answer: x\n", 3},
        {"interface without a name", fw.args({}, "tok-nameless"),
         "lib::jsonpath::Missing: missing \"results.v.10.name\" in the answer\n", 3},
    };
    // No fixed clock is needed here, because these runs end with an error before any rate is
    // computed.
    for (const auto& c : cases) fortios::check(PLUGIN, c, {.tmpdir = tmp.path()});

    // A count of 1 is refused while the command line is parsed, with exit code 3. The message goes
    // to the error output, where only the relevant part is searched for, so other text around it
    // does not matter.
    auto r = harness::run_plugin(PLUGIN, fw.args({"--count", "1"}));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("argument --count: must be 2 or more"), std::string::npos) << r.err;
}

}  // namespace
