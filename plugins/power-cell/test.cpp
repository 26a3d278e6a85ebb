/*
 * Runs the power-cell plugin against made-up power supplies and compares its output and exit code.
 * The supplies are a map from a path such as "BAT0/capacity" to the file's content; run_with()
 * binds them over the host's own for one run. battery() builds the usual map, a battery beside a
 * mains supply that is off, and the last test takes the whole of /sys away.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/run.hpp"

namespace {

using Files = std::map<std::string, std::string>;

// Runs the plugin with a tree of these power supplies bound over /sys/class.
harness::RunResult run_with(const Files& supplies, const std::vector<std::string>& args = {}) {
    return harness::run_with_sys_class("power-cell", "power_supply", supplies, args);
}

// A mains supply that is there but gives no power. Used alone, it makes a host without a battery.
const Files MAINS_OFFLINE = {{"AC/type", "Mains"}, {"AC/online", "0"}};

// Takes the figures by value, adds to the copy and returns it. A second argument replaces the
// offline mains supply instead of joining it, as the case of the ADP1 supply needs.
Files battery(Files figures, const Files& more = MAINS_OFFLINE) {
    figures["BAT0/type"] = "Battery";
    for (const auto& [path, content] : more) figures[path] = content;
    return figures;
}

TEST(PowerCell, ChargeLeftAndWhereThePowerComesFrom) {
    struct Case {
        const char* name;
        Files supplies;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    // The first case has 10000000 of 50000000, 20 %, which at a rate of 5000000 last 2 hours or
    // 7200 seconds. The second has 200000 of 4000000, 5 %, which at 150000 last 1.33 hours or 4800
    // seconds. A rate of 0 gives no time left, like a rate that is missing. The status "Unknown"
    // leaves it to the mains supply to tell that the battery is charging, and a battery with the
    // scope "Device" is not the host's own.
    const Case cases[] = {
        {"discharging at the warning threshold",
         battery({{"BAT0/status", "Discharging"}, {"BAT0/energy_now", "10000000"}, {"BAT0/energy_full", "50000000"},
                  {"BAT0/power_now", "5000000"}}),
         {},
         "20.0%, 2h left (not plugged in and discharging)|'battery_percent'=20.0%;20;5;0;100 "
         "'battery_secsleft'=7200s;;;0;\n",
         1},
        {"discharging at the critical threshold",
         battery({{"BAT0/status", "Discharging"}, {"BAT0/charge_now", "200000"}, {"BAT0/charge_full", "4000000"},
                  {"BAT0/current_now", "150000"}}),
         {},
         "5.0%, 1h 20m left (not plugged in and discharging)|'battery_percent'=5.0%;20;5;0;100 "
         "'battery_secsleft'=4800s;;;0;\n",
         2},
        {"discharging, no rate known",
         battery({{"BAT0/status", "Discharging"}, {"BAT0/capacity", "42"}}),
         {},
         "42.0%, unknown time left (not plugged in and discharging)|'battery_percent'=42.0%;20;5;0;100 "
         "'battery_secsleft'=U;;;0;\n",
         0},
        {"plugged in and full",
         battery({{"BAT0/status", "Full"}, {"BAT0/capacity", "100"}}),
         {},
         "100.0% (plugged in and fully charged)|'battery_percent'=100.0%;20;5;0;100 'battery_secsleft'=U;;;0;\n",
         0},
        {"charging, told by the mains supply, low charge",
         battery({{"BAT0/status", "Unknown"}, {"BAT0/energy_now", "1000000"}, {"BAT0/energy_full", "30000000"}},
                 {{"ADP1/type", "Mains"}, {"ADP1/online", "1"}}),
         {},
         "3.33% (plugged in and charging)|'battery_percent'=3.3333333333333335%;20;5;0;100 'battery_secsleft'=U;;;0;\n",
         2},
        {"own thresholds, always ok",
         battery({{"BAT0/status", "Discharging"}, {"BAT0/capacity", "45"}, {"BAT0/power_now", "0"}}),
         {"-w", "50", "--critical", "45", "--always-ok"},
         "45.0%, unknown time left (not plugged in and discharging) (always ok)|'battery_percent'=45.0%;50;45;0;100 "
         "'battery_secsleft'=U;;;0;\n",
         0},
        {"no battery", MAINS_OFFLINE, {}, "No battery installed.\n", 0},
        {"only a mouse's battery",
         {{"hid-mouse/type", "Battery"}, {"hid-mouse/scope", "Device"}, {"hid-mouse/capacity", "3"}},
         {},
         "No battery installed.\n",
         0},
    };
    // The plugin has already run when check_case() is called; it only compares the result with the
    // case.
    for (const auto& c : cases) harness::check_case(run_with(c.supplies, c.args), {c.name, c.args, c.out, c.code});
}

TEST(PowerCell, NoSysfsAtAll) {
    // An empty directory over /sys leaves no /sys/class. That is a different answer from a host
    // with supplies but no battery, which is OK.
    harness::TempDir empty;
    harness::check_case(harness::run_plugin("power-cell", {}, {.binds = {{empty.path(), "/sys"}}}),
                        {"no /sys/class", {}, "Platform not supported.\n", 3});
}

}  // namespace
