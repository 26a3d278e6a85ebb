/*
 * Runs the plugin on made-up hardware monitor files instead of the host's own sensors and compares
 * its output and exit state. The files are maps from path to content, which run_with puts in place
 * of /sys/class for one run. The cases set readings just below and exactly at the limits, and
 * leave out limits, labels or temperatures altogether. A last test takes away /sys/class itself,
 * which must give a different result from a host that merely has no sensors.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/run.hpp"

namespace {

using Files = std::map<std::string, std::string>;

// Runs the plugin with a tree of these hardware monitors bound over /sys/class.
harness::RunResult run_with(const Files& hwmon, const std::vector<std::string>& args = {}) {
    return harness::run_with_sys_class("thermal-zones", "hwmon", hwmon, args);
}

// A processor package at the given millidegrees, high 80 and critical 100.
Files package(const char* input) {
    // Only the first sensor takes the given input. Core 0 stays at 45000, which is 45.0°C and
    // below both limits, so the package alone decides the state.
    return {{"hwmon1/name", "coretemp"},           {"hwmon1/temp1_label", "Package id 0"},
            {"hwmon1/temp1_input", input},         {"hwmon1/temp1_max", "80000"},
            {"hwmon1/temp1_crit", "100000"},       {"hwmon1/temp2_label", "Core 0"},
            {"hwmon1/temp2_input", "45000"},       {"hwmon1/temp2_max", "80000"},
            {"hwmon1/temp2_crit", "100000"}};
}

TEST(ThermalZones, EachSensorAgainstItsOwnLimits) {
    Files two_chips = package("85000");
    // No label and no limits here, so the chip's name has to serve as label. It must come first in
    // the output, before hwmon1.
    two_chips.insert({{"hwmon0/name", "acpitz"}, {"hwmon0/temp1_input", "27800"}});
    // A sensor that reports only its critical limit is not warned about below it.
    Files only_critical = {{"hwmon0/name", "nvme"}, {"hwmon0/temp1_label", "Composite"},
                           {"hwmon0/temp1_input", "95000"}, {"hwmon0/temp1_crit", "100000"}};
    // Without limits even 150.0°C has to stay OK.
    const Files no_limits = {{"hwmon0/name", "pch_cannonlake"}, {"hwmon0/temp1_input", "150000"}};
    // 79999 is 79.999°C, one step below the limit of 80, and must not warn; 100000 is exactly the
    // critical limit and must be critical. That reading runs with and without --always-ok, which
    // may change only the suffix and the exit state.
    const std::pair<Files, harness::Case> cases[] = {
        {package("79999"),
         {"below the high limit", {}, "* coretemp: Package id 0 = 79.999°C, Core 0 = 45.0°C"
          "|'coretemp_package_id_0'=79.999;80.0;100.0;0; 'coretemp_core_0'=45.0;80.0;100.0;0;\n", 0}},
        {two_chips,
         {"at the high limit, two chips",
          {},
          "* acpitz: acpitz = 27.8°C\n* coretemp: Package id 0 = 85.0°C [WARNING], Core 0 = 45.0°C"
          "|'acpitz_'=27.8;;;0; 'coretemp_package_id_0'=85.0;80.0;100.0;0; 'coretemp_core_0'=45.0;80.0;100.0;0;\n",
          1}},
        {package("100000"),
         {"at the critical limit", {"--always-ok"},
          "* coretemp: Package id 0 = 100.0°C [CRITICAL], Core 0 = 45.0°C (always ok)"
          "|'coretemp_package_id_0'=100.0;80.0;100.0;0; 'coretemp_core_0'=45.0;80.0;100.0;0;\n",
          0}},
        {package("100000"),
         {"at the critical limit", {},
          "* coretemp: Package id 0 = 100.0°C [CRITICAL], Core 0 = 45.0°C"
          "|'coretemp_package_id_0'=100.0;80.0;100.0;0; 'coretemp_core_0'=45.0;80.0;100.0;0;\n",
          2}},
        {only_critical,
         {"only a critical limit", {}, "* nvme: Composite = 95.0°C|'nvme_composite'=95.0;;100.0;0;\n", 0}},
        {no_limits, {"no limits", {}, "* pch_cannonlake: pch_cannonlake = 150.0°C|'pch_cannonlake_'=150.0;;;0;\n", 0}},
        {{{"hwmon0/name", "nct6775"}, {"hwmon0/fan1_input", "900"}},
         {"fans only", {}, "Can't read any temperature.\n", 0}},
        {{}, {"no chips", {}, "Can't read any temperature.\n", 0}},
    };
    // The arguments are taken from the case itself, because run_with starts the plugin and
    // check_case only compares its result.
    for (const auto& [files, c] : cases) harness::check_case(run_with(files, c.args), c);
}

TEST(ThermalZones, NoSysfsAtAll) {
    // Bound over the whole of /sys, this directory hides /sys/class as well, so the plugin must
    // report an unsupported platform with state 3 rather than OK.
    harness::TempDir empty;
    harness::check_case(harness::run_plugin("thermal-zones", {}, {.binds = {{empty.path(), "/sys"}}}),
                        {"no /sys/class", {}, "Platform not supported.\n", 3});
}

}  // namespace
