/*
 * Runs the rotor-speeds plugin on made-up hardware monitor trees and compares its text,
 * performance data and exit code. A map from relative file name to content becomes the tree the
 * plugin sees, so a case needs no real fans. One test walks through thresholds and label forms,
 * the other covers a missing sensor tree and a threshold that is no number.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/run.hpp"

namespace {

using Files = std::map<std::string, std::string>;

// Runs the plugin with a tree of these hardware monitors bound over /sys/class.
harness::RunResult run_with(const Files& hwmon, const std::vector<std::string>& args = {}) {
    return harness::run_with_sys_class("rotor-speeds", "hwmon", hwmon, args);
}

// it87 has an unlabelled fan and a temperature that must not show up among the fans. nct6775 has a
// standing unlabelled fan and a labelled one exactly at the default warning of 10000.
const Files TWO_CHIPS = {
    {"hwmon0/name", "it87"},          {"hwmon0/fan1_input", "2100"}, {"hwmon0/temp1_input", "30000"},
    {"hwmon1/name", "nct6775"},       {"hwmon1/fan1_input", "0"},    {"hwmon1/fan2_label", "CPU Fan"},
    {"hwmon1/fan2_input", "10000"},
};

TEST(RotorSpeeds, FansAgainstTheThresholds) {
    const std::pair<Files, harness::Case> cases[] = {
        {TWO_CHIPS,
         {"one at the default warning threshold",
          {},
          "it87: it87 = 2100 RPM; nct6775: nct6775 = 0 RPM, CPU Fan = 10000 RPM ([WARNING])"
          "|'it87_'=2100;10000;20000;0; 'nct6775_'=0;10000;20000;0; 'nct6775_cpu_fan'=10000;10000;20000;0;\n",
          1}},
        {TWO_CHIPS,
         {"own thresholds",
          {"-w", "2000", "--critical", "10000"},
          "it87: it87 = 2100 RPM ([WARNING]); nct6775: nct6775 = 0 RPM, CPU Fan = 10000 RPM ([CRITICAL])"
          "|'it87_'=2100;2000;10000;0; 'nct6775_'=0;2000;10000;0; 'nct6775_cpu_fan'=10000;2000;10000;0;\n",
          2}},
        {TWO_CHIPS,
         {"always ok",
          {"--critical", "10000", "--always-ok"},
          "it87: it87 = 2100 RPM; nct6775: nct6775 = 0 RPM, CPU Fan = 10000 RPM ([CRITICAL]) (always ok)"
          "|'it87_'=2100;10000;10000;0; 'nct6775_'=0;10000;10000;0; 'nct6775_cpu_fan'=10000;10000;10000;0;\n",
          0}},
        {{{"hwmon0/name", "it87"}, {"hwmon0/fan1_input", "9999"}},
         {"below", {}, "it87: it87 = 9999 RPM|'it87_'=9999;10000;20000;0;\n", 0}},
        {{{"hwmon0/name", "acpitz"}, {"hwmon0/temp1_input", "30000"}},
         {"temperatures only", {}, "No fans detected.\n", 0}},
    };
    for (const auto& [files, c] : cases) harness::check_case(run_with(files, c.args), c);
}

TEST(RotorSpeeds, RefusedInput) {
    harness::TempDir empty;
    // An empty directory in place of /sys leaves no class tree at all, which is UNKNOWN, unlike a
    // tree without fans, which is OK.
    harness::check_case(harness::run_plugin("rotor-speeds", {}, {.binds = {{empty.path(), "/sys"}}}),
                        {"no /sys/class", {}, "Platform not supported.\n", 3});
    auto r = harness::run_plugin("rotor-speeds", {"-w", "many"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("many"), std::string::npos) << r.err;
}

}  // namespace
