/*
 * Builds small sysfs trees in temporary folders, points a procfs Source at each and compares what
 * the sensor readers return with fixed values. write_tree lays the files out, the Source takes the
 * folder as its root, and battery(), fans() or temperatures() then reads through it, so the host's
 * own hardware plays no part. The tests of fans and temperatures share one set of chips; the
 * battery cases bring their own files. The perfdata label test works on plain strings and needs no
 * tree.
 */
#include "lib/os/sensors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/run.hpp"

namespace {

namespace sensors = lib::sensors;

using Files = std::map<std::string, std::string>;

// A tree standing for "/" with the given files under /sys/class/<folder>.
void write_tree(const harness::TempDir& root, const Files& files, const std::string& folder) {
    // This file makes sys/class exist even when no other file is given. The readers tell "no such
    // class" from "nothing in it" by that folder, so a tree without it would turn an expected
    // empty result into none.
    root.write("sys/class/.keep", "");
    for (const auto& [path, content] : files) root.write("sys/class/" + folder + "/" + path, content + "\n");
}

// Read by both the temperature and the fan test, so a change here moves the counts in both. The
// numbers are chosen so that text order and number order differ: as text "hwmon10" sorts before
// "hwmon2" and "temp10" before "temp2".
const Files CHIPS = {
    {"hwmon0/name", "acpitz"},
    {"hwmon0/temp1_input", "27800"},
    {"hwmon0/temp1_crit", "105000"},
    {"hwmon1/name", "coretemp"},
    {"hwmon1/temp1_label", "Package id 0"},
    {"hwmon1/temp1_input", "85000"},
    {"hwmon1/temp1_max", "80000"},
    {"hwmon1/temp1_crit", "100000"},
    {"hwmon1/temp10_label", "Core 8"},
    {"hwmon1/temp10_input", "41500"},
    {"hwmon1/temp2_label", "Core 0"},
    {"hwmon1/temp2_input", "-2250"},
    {"hwmon1/temp3_label", "Core 1"},
    {"hwmon1/temp3_input", "N/A"},  // left out
    // After hwmon2 by number, and merged into the first coretemp.
    {"hwmon10/name", "coretemp"},
    {"hwmon10/temp1_label", "Package id 1"},
    {"hwmon10/temp1_input", "50000"},
    // Older drivers keep name and files in the device folder.
    {"hwmon2/device/name", "it87"},
    {"hwmon2/device/temp1_input", "30000"},
    {"hwmon2/device/fan1_input", "2100"},
    {"hwmon3/name", "nct6775"},
    {"hwmon3/fan2_label", "CPU fan"},
    {"hwmon3/fan2_input", "1200"},
    {"hwmon3/fan1_input", "0"},
    {"hwmon3/fan3_input", ""},  // left out
};

// Five chip folders give three chips: nct6775 has no temperature and drops out, and hwmon10 joins
// the first coretemp.
TEST(Sensors, TemperaturesInChipAndEntryOrder) {
    harness::TempDir root;
    write_tree(root, CHIPS, "hwmon");
    lib::procfs::Source source({root.path()});
    const auto chips = sensors::temperatures(source);
    ASSERT_TRUE(chips);
    ASSERT_EQ(chips->size(), 3u);
    EXPECT_EQ((*chips)[0].name, "acpitz");
    ASSERT_EQ((*chips)[0].entries.size(), 1u);
    const auto& acpi = (*chips)[0].entries[0];
    EXPECT_EQ(acpi.label, "");
    // The file holds 27800 millidegrees, and 27800 / 1000 = 27.8.
    EXPECT_DOUBLE_EQ(acpi.current, 27.8);
    EXPECT_FALSE(acpi.high);
    // Comparing the optional with a plain number checks two things at once, since an empty
    // optional equals no number.
    EXPECT_EQ(acpi.critical, 105.0);

    EXPECT_EQ((*chips)[1].name, "coretemp");
    const auto& core = (*chips)[1].entries;
    // Must stay an ASSERT: the loop below runs to core.size() and indexes expected with it, so a
    // fifth entry would read past the array. The four are temp1, temp2 and temp10 of hwmon1, then
    // temp1 of hwmon10; temp3 holds "N/A" and is gone.
    ASSERT_EQ(core.size(), 4u);
    // In number order Core 0 (temp2) precedes Core 8 (temp10). The value -2250 keeps its sign and
    // becomes -2.25.
    const std::pair<const char*, double> expected[] = {
        {"Package id 0", 85.0}, {"Core 0", -2.25}, {"Core 8", 41.5}, {"Package id 1", 50.0}};
    for (std::size_t i = 0; i < core.size(); ++i) {
        EXPECT_EQ(core[i].label, expected[i].first);
        EXPECT_DOUBLE_EQ(core[i].current, expected[i].second);
    }
    // The reading of 85.0 lies above this limit of 80.0; both are handed on as read, without a
    // verdict.
    EXPECT_EQ(core[0].high, 80.0);
    EXPECT_EQ(core[0].critical, 100.0);
    EXPECT_FALSE(core[1].high);
    EXPECT_FALSE(core[1].critical);

    EXPECT_EQ((*chips)[2].name, "it87");
    // at(0) throws on an empty list, which fails the test instead of reading out of bounds.
    EXPECT_DOUBLE_EQ((*chips)[2].entries.at(0).current, 30.0);
}

TEST(Sensors, FansOfTheChipsThatHaveThem) {
    harness::TempDir root;
    write_tree(root, CHIPS, "hwmon");
    lib::procfs::Source source({root.path()});
    const auto chips = sensors::fans(source);
    ASSERT_TRUE(chips);
    // acpitz and coretemp have no fan file, so they do not show up as chips with empty lists.
    ASSERT_EQ(chips->size(), 2u);
    EXPECT_EQ((*chips)[0].name, "it87");
    EXPECT_EQ((*chips)[0].entries.at(0).rpm, 2100);
    EXPECT_EQ((*chips)[1].name, "nct6775");
    // A fan standing still at 0 RPM is a reading and stays, while the empty fan3_input holds no
    // number and is left out. That makes two entries of three files.
    ASSERT_EQ((*chips)[1].entries.size(), 2u);
    EXPECT_EQ((*chips)[1].entries[0].label, "");
    EXPECT_EQ((*chips)[1].entries[0].rpm, 0);
    EXPECT_EQ((*chips)[1].entries[1].label, "CPU fan");
    EXPECT_EQ((*chips)[1].entries[1].rpm, 1200);
}

TEST(Sensors, NothingToReadAgainstNoClassesAtAll) {
    harness::TempDir bare;  // no /sys/class: the host offers no sensors at all
    lib::procfs::Source none({bare.path()});
    EXPECT_FALSE(sensors::temperatures(none));
    EXPECT_FALSE(sensors::fans(none));
    EXPECT_FALSE(sensors::battery(none));

    harness::TempDir empty;
    // The mains supply creates power_supply but no hwmon folder. Temperatures and fans must then
    // be empty lists, and the battery a filled outer optional around an empty inner one.
    write_tree(empty, {{"AC/type", "Mains"}, {"AC/online", "1"}}, "power_supply");
    lib::procfs::Source nothing({empty.path()});
    // Asserted first because the next line dereferences the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(sensors::temperatures(nothing));
    EXPECT_TRUE(sensors::temperatures(nothing)->empty());
    ASSERT_TRUE(sensors::fans(nothing));
    EXPECT_TRUE(sensors::fans(nothing)->empty());
    ASSERT_TRUE(sensors::battery(nothing));
    EXPECT_FALSE(*sensors::battery(nothing));
}

TEST(Sensors, Battery) {
    struct Case {
        const char* name;
        Files files;
        double percent;
        bool plugged;
        std::optional<std::int64_t> seconds_left;
    };
    // Time left is the charge divided by the rate, in hours, times 3600: 25000000 / 10000000 = 2.5
    // hours, or 9000 seconds, and 1000000 / 2000000 = 0.5 hours, or 1800 seconds. In the first
    // case capacity says 7, so 50.0 shows that the energy pair goes first, and "Discharging"
    // outweighs the mains being online. A rate of 0 gives no time. In the last case 42 can come
    // from BAT1 alone, since the mouse reports 3.
    const Case cases[] = {
        {"energy, discharging",
         {{"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"}, {"BAT0/energy_now", "25000000"},
          {"BAT0/energy_full", "50000000"}, {"BAT0/power_now", "10000000"}, {"BAT0/capacity", "7"},
          {"AC/type", "Mains"}, {"AC/online", "1"}},
         50.0, false, 9000},
        {"charge, discharging",
         {{"BAT1/type", "Battery"}, {"BAT1/status", "Discharging"}, {"BAT1/charge_now", "1000000"},
          {"BAT1/charge_full", "4000000"}, {"BAT1/current_now", "2000000"}},
         25.0, false, 1800},
        {"no rate of discharge",
         {{"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"}, {"BAT0/capacity", "20"},
          {"BAT0/power_now", "0"}},
         20.0, false, std::nullopt},
        {"full", {{"BAT0/type", "Battery"}, {"BAT0/status", "Full"}, {"BAT0/capacity", "100"}}, 100.0, true,
         std::nullopt},
        {"not charging on mains", {{"BAT0/type", "Battery"}, {"BAT0/status", "Not charging"}, {"BAT0/capacity", "80"}},
         80.0, true, std::nullopt},
        {"status unknown, mains online",
         {{"BAT0/type", "Battery"}, {"BAT0/status", "Unknown"}, {"BAT0/capacity", "60"}, {"ADP1/type", "Mains"},
          {"ADP1/online", "1"}},
         60.0, true, std::nullopt},
        {"status unknown, mains offline",
         {{"BAT0/type", "Battery"}, {"BAT0/capacity", "60"}, {"ADP1/type", "Mains"}, {"ADP1/online", "0"}}, 60.0,
         false, std::nullopt},
        {"a mouse's battery and an empty slot before the system's",
         {{"hid-mouse-battery/type", "Battery"}, {"hid-mouse-battery/scope", "Device"},
          {"hid-mouse-battery/capacity", "3"}, {"BAT0/type", "Battery"}, {"BAT0/present", "0"},
          {"BAT1/type", "Battery"}, {"BAT1/present", "1"}, {"BAT1/status", "Charging"}, {"BAT1/capacity", "42"}},
         42.0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps a BAT0 or AC file of one case from leaking into the
        // next.
        harness::TempDir root;
        write_tree(root, c.files, "power_supply");
        lib::procfs::Source source({root.path()});
        const auto found = sensors::battery(source);
        // Checks the outer and the inner optional before the lines below look inside. A failed
        // ASSERT leaves the whole test, so the cases after it do not run; the name in the message
        // tells which one stopped it.
        ASSERT_TRUE(found && *found) << c.name;
        ASSERT_TRUE((*found)->percent) << c.name;
        EXPECT_DOUBLE_EQ(*(*found)->percent, c.percent) << c.name;
        EXPECT_EQ((*found)->plugged, c.plugged) << c.name;
        // Two optionals are equal when both are empty or both hold the same value, so this also
        // covers the cases that expect no time.
        EXPECT_EQ((*found)->seconds_left, c.seconds_left) << c.name;
    }
}

TEST(Sensors, BatteryThatTellsNoCharge) {
    harness::TempDir root;
    // energy_full without energy_now is half a pair, and there is neither a charge pair nor a
    // capacity to fall back on. The battery is still reported, with its percent left empty.
    write_tree(root, {{"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"}, {"BAT0/energy_full", "50000000"}},
               "power_supply");
    lib::procfs::Source source({root.path()});
    const auto found = sensors::battery(source);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "BAT0");
    EXPECT_FALSE((*found)->percent);
}

// The chip's name goes through the same conversion as the label, and an empty label keeps the
// joining "_".
TEST(Sensors, PerfdataLabel) {
    EXPECT_EQ(sensors::perfdata_label("coretemp", "Package id 0"), "coretemp_package_id_0");
    EXPECT_EQ(sensors::perfdata_label("acpitz", ""), "acpitz_");
    EXPECT_EQ(sensors::perfdata_label("NCT 6775", "CPU Fan"), "nct_6775_cpu_fan");
}

}  // namespace
