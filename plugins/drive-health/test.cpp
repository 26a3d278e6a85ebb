// The reports are smartctl 7.3 `--xall` output: "healthy.txt" a whole report
// of a SATA disk, the rest small reports made of the sections a rule reads.
// Multi-disk runs use a fake smartctl first on PATH.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Path of the whole report, not its text. The --test cases put it in the first field of the
// option's value, and the scan test gives it to the fake tool as the file to print.
const std::string HEALTHY = harness::fixture("drive-health", "healthy.txt");

// Begins with the bar and ends with the newline, so an expected output appends it straight after
// the last character of the message. Each label is the disk name, model, serial number and
// attribute joined by "--", with the blanks of the model turned into underscores.
const std::string HEALTHY_PERF =
    "|'sda--WDC_WD40EFRX-68N32N0--WD-WCC7K1234567--4_Start_Stop_Count'=412;;;0; "
    "'sda--WDC_WD40EFRX-68N32N0--WD-WCC7K1234567--9_Power_On_Hours'=27322;;;0; "
    "'sda--WDC_WD40EFRX-68N32N0--WD-WCC7K1234567--12_Power_Cycle_Count'=409;;;0; "
    "'sda--WDC_WD40EFRX-68N32N0--WD-WCC7K1234567--194_Temperature_Celsius'=38;;;0;\n";
// Has no newline at its end, because what follows differs: the bar for a disk without findings, a
// state such as "[CRITICAL] ", or a newline before a notice that leaves the disk OK. Runs with
// --test call the disk "sda".
const std::string HEALTHY_LINE = "* sda (Western Digital Red, WDC WD40EFRX-68N32N0, SerNo WD-WCC7K1234567)";

// A small report: an information block naming the drive, then the data
// section with the given lines.
std::string report(const std::string& data, const std::string& info = "") {
    // info lands inside the information section, before the blank line that closes it, so its
    // lines must each end with a newline. The health result is fixed to PASSED, which leaves the
    // findings to data and info. The family repeats "Acme" at its end, while the expected heading
    // in DISK shows "Acme Disk" once.
    return "=== START OF INFORMATION SECTION ===\n"
           "Model Family:     Acme Disk Acme\n"
           "Device Model:     ACME 1000\n"
           "Serial Number:    S1\n" +
           info +
           "\n"
           "=== START OF READ SMART DATA SECTION ===\n"
           "SMART overall-health self-assessment test result: PASSED\n"
           "\n" +
           data;
}

// The table head that has to stand before attribute rows. It ends with a newline, so rows can be
// appended directly; cases with several rows do that themselves and close each row with its own
// newline.
const std::string ATTRS =
    "SMART Attributes Data Structure revision number: 16\n"
    "Vendor Specific SMART Attributes with Thresholds:\n"
    "ID# ATTRIBUTE_NAME          FLAGS    VALUE WORST THRESH FAIL RAW_VALUE\n";

// For a single row: puts the table head before it and adds the newline, so the caller passes the
// bare row.
std::string attr(const std::string& line) { return ATTRS + line + "\n"; }

// The heading expected for a disk made by report(). It must change together with the family, model
// and serial number written there.
const std::string DISK = "* sda (Acme Disk, ACME 1000, SerNo S1)";
// Start of a performance data label for the same disk; a case appends ID and attribute name. "ACME
// 1000" appears here as "ACME_1000", and the opening quote is left to the case.
const std::string PERF = "sda--ACME_1000--S1--";

// The same text is expected for the notice and for the warning; only the "[WARNING] " before it
// and the exit code differ. It has no newline at its end because the bar of the performance data
// follows directly.
const std::string TEMP_TEXT =
    "  - Attributes: The temperature of drive is higher than 50 degrees Celsius. This may shorten its lifespan "
    "and cause damage under severe load. Please install a cooling solution.";

// One run on a small report. Unlike Case, it carries the text of the report, and check_reports
// turns that into a file and the matching --test argument.
struct ReportCase {
    const char* name;
    std::string report;
    // The exit status smartctl is said to have ended with, fed in through --test. Not to be
    // confused with code, which is what the plugin itself must return.
    int retc;
    // Further options such as --full, appended after --test and its value.
    std::vector<std::string> more;
    std::string out;
    int code;
};

// Turns each ReportCase into a Case: it writes the report to a file, builds the arguments and lets
// harness::check_case compare output and exit code.
void check_reports(const std::vector<ReportCase>& cases) {
    for (const auto& c : cases) {
        // Declared inside the loop so that each case has a directory of its own. It has to stay in
        // scope until check_case has returned, because the arguments carry only the path of the
        // report.
        harness::TempDir dir;
        // The value has three fields split by commas: standard output, standard error and exit
        // status. With retc 0 it reads "<path>,,0", the empty middle field meaning that nothing
        // came on standard error.
        std::vector<std::string> args = {"--test", dir.write("report.txt", c.report) + ",," + std::to_string(c.retc)};
        args.insert(args.end(), c.more.begin(), c.more.end());
        harness::check_case("drive-health", {c.name, args, c.out, c.code});
    }
}

// All cases read the same healthy report and vary the exit status, so each difference in the
// output comes from the status bits or from --always-ok.
TEST(DriveHealth, WholeReport) {
    // The status is a sum of bits. 24 is 8 + 16 and gives two lines and exit code 2; 96 is 32 + 64
    // and gives two lines and exit code 1; 128 adds its line but leaves 0. 10 is 2 + 8, yet only
    // the failure for bit 2 is printed, with no disk line, and the code is 3. With --always-ok the
    // "[CRITICAL]" stays visible, the suffix goes before the bar and only the exit code becomes 0.
    const Case cases[] = {
        {"healthy", {"--test", HEALTHY + ",,0"}, "Checked 1 disk. All are healthy.\n" + HEALTHY_LINE + HEALTHY_PERF, 0},
        {"exit bit 4 is not looked at", {"--test", HEALTHY + ",,4"},
         "Checked 1 disk. All are healthy.\n" + HEALTHY_LINE + HEALTHY_PERF, 0},
        {"bits 8 and 16: both lines, CRIT",
         {"--test", HEALTHY + ",,24"},
         "Checked 1 disk. There are critical errors.\n" + HEALTHY_LINE +
             "[CRITICAL] \n"
             "  - SMART status check returned DISK FAILING.\n"
             "  - We found prefail Attributes <= threshold." +
             HEALTHY_PERF,
         2},
        {"bit 128 alone leaves the disk OK",
         {"--test", HEALTHY + ",,128"},
         "Checked 1 disk. All are healthy.\n" + HEALTHY_LINE +
             "\n  - The device self-test log contains records of errors. Failed self-tests outdated by a newer "
             "successful extended self-test are ignored." +
             HEALTHY_PERF,
         0},
        {"bits 32 and 64",
         {"--test", HEALTHY + ",,96"},
         "Checked 1 disk. There are warnings.\n" + HEALTHY_LINE +
             "[WARNING] \n"
             "  - SMART status check returned DISK OK but we found that some (usage or prefail) Attributes have "
             "been <= threshold at some time in the past.\n"
             "  - The device error log contains records of errors." +
             HEALTHY_PERF,
         1},
        {"bit 1", {"--test", HEALTHY + ",,1"}, "smartctl failed with exit status \"Command line did not parse.\"\n", 3},
        {"bit 2 wins over the others",
         {"--test", HEALTHY + ",,10"},
         "smartctl failed with exit status \"Device open failed, device did not return an IDENTIFY DEVICE "
         "structure, or device is in a low-power mode.\"\n",
         3},
        {"always ok", {"--test", HEALTHY + ",,8", "--always-ok"},
         "Checked 1 disk. There are critical errors.\n" + HEALTHY_LINE +
             "[CRITICAL] \n  - SMART status check returned DISK FAILING. (always ok)" + HEALTHY_PERF,
         0},
    };
    for (const auto& c : cases) harness::check_case("drive-health", c);
}

// Each report holds attribute rows only, with smartctl's status at 0, so the state comes from the
// rows alone.
TEST(DriveHealth, AttributeRules) {
    // Attributes ending in "_x10" count tenths: 450 is 45.0 degrees and passes, 501 is 50.1 and
    // exceeds 50. A row marked NOW yields its failure and nothing else, so the raw value 70 gives
    // neither a temperature finding nor performance data. In the last case "12345h+06m+07.890s" is
    // reported as 12345 hours, attribute 233 reports its normalised 049 as 49 rather than its raw
    // 0, and the row with raw value "x" leaves no trace. The two raw counters give findings but no
    // performance data.
    check_reports({
        {"temperature 51: a notice, OK without --full",
         report(attr("194 Temperature_Celsius     -O---K   112   103   000    -    51 (Min/Max 20/55)")), 0, {},
         "Checked 1 disk. All are healthy.\n" + DISK + "\n" + TEMP_TEXT + "|'" + PERF +
             "194_Temperature_Celsius'=51;;;0;\n",
         0},
        {"temperature 51 with --full: WARN",
         report(attr("194 Temperature_Celsius     -O---K   112   103   000    -    51")), 0, {"--full"},
         "Checked 1 disk. There are warnings.\n" + DISK + "[WARNING] \n" + TEMP_TEXT + "|'" + PERF +
             "194_Temperature_Celsius'=51;;;0;\n",
         1},
        {"tenths of a degree: 450 is no finding",
         report(attr("194 Temperature_Celsius_x10 -O---K   100   100   000    -    450")), 0, {},
         "Checked 1 disk. All are healthy.\n" + DISK + "|'" + PERF + "194_Temperature_Celsius_x10'=450;;;0;\n", 0},
        {"tenths of a degree: 501 is a notice",
         report(attr("194 Temperature_Celsius_x10 -O---K   100   100   000    -    501")), 0, {"--full"},
         "Checked 1 disk. There are warnings.\n" + DISK + "[WARNING] \n" + TEMP_TEXT + "|'" + PERF +
             "194_Temperature_Celsius_x10'=501;;;0;\n",
         1},
        {"failing pre-fail attribute: only the failure, no item",
         report(attr("194 Temperature_Celsius     PO---K   001   001   010    NOW  70")), 0, {},
         "Checked 1 disk. There are critical errors.\n" + DISK +
             "[CRITICAL] \n  - Attributes: Drive has a failing pre-fail attribute (\"194 Temperature_Celsius\"). "
             "Usually this indicates that the drive will FAIL soon. Please back up immediately!\n",
         2},
        {"failing old-age attribute",
         report(attr("  9 Power_On_Hours          -O--CK   001   001   010    NOW  90000")), 0, {},
         "Checked 1 disk. There are warnings.\n" + DISK +
             "[WARNING] \n  - Attributes: Drive has a failing old-age attribute (\"9 Power_On_Hours\"). Usually "
             "this indicates a wear-out. You should consider replacing the drive.\n",
         1},
        {"pre-fail attribute failed in the past; old-age one passed over",
         report(ATTRS + "  5 Reallocated_Sector_Ct   PO--CK   200   200   140    Past 3\n"
                        " 10 Spin_Retry_Count        -O--CK   100   100   000    Past 4\n"),
         0, {},
         "Checked 1 disk. There are warnings.\n" + DISK +
             "[WARNING] \n  - Attributes: Drive had a failing pre-fail attribute (\"5 Reallocated_Sector_Ct\"), "
             "but it has been restored to a normal value. This may be a serious problem, you should consider "
             "replacing the drive.\n",
         1},
        {"raw counters, power-on time, life left",
         report(ATTRS + "  5 Reallocated_Sector_Ct   PO--CK   200   200   140    -    8\n"
                        "  9 Power_On_Hours          -O--CK   063   063   000    -    12345h+06m+07.890s\n"
                        " 10 Spin_Retry_Count        -O--CK   100   100   000    -    1\n"
                        "233 Media_Wearout_Indicator -O--CK   049   049   000    -    0\n"
                        "202 Percent_Lifetime_Used   -O--CK   050   050   000    -    50\n"
                        "177 Wear_Leveling_Count     PO--C-   001   001   000    -    x\n"),
         0, {"--full"},
         "Checked 1 disk. There are warnings.\n" + DISK +
             "[WARNING] \n"
             "  - Attributes: Drive has a non-zero Raw value (\"5 Reallocated_Sector_Ct\"), but there is no SMART "
             "warning yet. This could be an indication of future failures and/or potential data loss in bad "
             "sectors.\n"
             "  - Attributes: Drive has a non-zero Raw value (\"10 Spin_Retry_Count\"), but there is no SMART "
             "warning yet. Your drive may have problems spinning up, which could lead to a complete mechanical "
             "failure. Please back up.\n"
             "  - Attributes: Drive has less than half of its estimated life left (\"233 Media_Wearout_Indicator\").\n"
             "  - Attributes: Drive has less than half of its estimated life left (\"202 Percent_Lifetime_Used\")."
             "|'" +
             PERF + "9_Power_On_Hours'=12345;;;0; '" + PERF + "233_Media_Wearout_Indicator'=49;;;0; '" + PERF +
             "202_Percent_Lifetime_Used'=50;;;0;\n",
         1},
    });
}

// Covers the sections other than the attribute table. No performance data is expected, so these
// outputs end with a newline and have no bar.
TEST(DriveHealth, HealthErrorLogAndStatistics) {
    // Written out instead of using report(), which would add an information section and a PASSED
    // result. Without that section the heading falls back to an empty family, "Unknown model" and
    // "SerNo None".
    const std::string failing =
        "=== START OF READ SMART DATA SECTION ===\n"
        "SMART overall-health self-assessment test result: FAILED!\n"
        "Drive failure expected in less than 24 hours. SAVE ALL DATA.\n"
        "\n";
    // One row per outcome: 100 percent used gives two findings, surface errors and the end of the
    // estimated lifespan; a count of 3 gives one; the value "~" gives none.
    const std::string devstat =
        "Device Statistics (GP Log 0x04)\n"
        "Page  Offset Size        Value Flags Description\n"
        "0x07  0x008  1             100  N--  Percentage Used Endurance Indicator\n"
        "0x04  0x008  4               3  ---  Number of Reported Uncorrectable Errors\n"
        "0x05  0x020  4               ~  ---  Time in Over-Temperature\n";
    // The same error count of 3 appears twice to show what raises the state. Alone it is a notice
    // with exit code 0; together with the UNC entry the disk becomes critical with exit code 2.
    check_reports({
        {"failed health, no information section", failing, 0, {},
         "Checked 1 disk. There are critical errors.\n* sda (, Unknown model, SerNo None)[CRITICAL] \n"
         "  - Health: Drive failure expected in less than 24 hours. SAVE ALL DATA.\n",
         2},
        {"error count and uncorrectable error",
         report("SMART Error Log Version: 1\n"
                "ATA Error Count: 3\n"
                "  40 51 00 ff ff ff 0f  Error: UNC at LBA = 0x0fffffff = 268435455\n"),
         0, {},
         "Checked 1 disk. There are critical errors.\n" + DISK +
             "[CRITICAL] \n"
             "  - Error Log: Drive is reporting 3 internal errors. Usually this means uncorrectable data loss and "
             "similar severe errors. Check the actual errors for details.\n"
             "  - Error Log: Error \"Uncorrectable error in data\".\n",
         2},
        {"error count alone is a notice", report("SMART Error Log Version: 1\nATA Error Count: 3\n"), 0, {},
         "Checked 1 disk. All are healthy.\n" + DISK +
             "\n  - Error Log: Drive is reporting 3 internal errors. Usually this means uncorrectable data loss and "
             "similar severe errors. Check the actual errors for details.\n",
         0},
        {"statistics", report(devstat), 0, {},
         "Checked 1 disk. There are warnings.\n" + DISK +
             "[WARNING] \n"
             "  - Statistics: Drive is reporting surface errors (\"Percentage Used Endurance Indicator\"). This "
             "could be an indication of future failures and/or potential data loss in bad sectors.\n"
             "  - Statistics: Drive is past its estimated lifespan.\n"
             "  - Statistics: Drive is reporting surface errors (\"Number of Reported Uncorrectable Errors\"). This "
             "could be an indication of future failures and/or potential data loss in bad sectors.\n",
         1},
    });
}

TEST(DriveHealth, InformationSection) {
    // The first warning runs over three lines up to the blank line, and all three are expected,
    // indented and without the "==> WARNING: " mark. The second, about bogus raw values, must not
    // show up in the output. The blank lines matter, since they part the warnings.
    const std::string info =
        "Product:          Acme\n"
        "SMART support is: Disabled\n"
        "\n"
        "==> WARNING: A firmware update for this drive may be available,\n"
        "see the following web pages for details:\n"
        "https://example.test/fw\n"
        "\n"
        "==> WARNING: This firmware returns bogus raw values in attribute 197\n"
        "\n";
    // data is empty, so the findings can only stem from the information section.
    check_reports({
        {"warnings kept and passed over, SMART disabled", report("", info), 0, {"--full"},
         "Checked 1 disk. There are warnings.\n" + DISK +
             "[WARNING] \n"
             "  - Info: SMART is disabled. You shoud enable it to read any SMART information from this drive. "
             "Additionally, some drives do not log useful data with SMART disabled, so it's advisable to keep it "
             "always enabled.\n"
             "  - There are warnings, your drive may be affected:\n"
             "    A firmware update for this drive may be available,\n"
             "    see the following web pages for details:\n"
             "    https://example.test/fw\n",
         1},
    });
}

// Several disks through a fake smartctl: each disk's own exit-status lines,
// scan lines beginning with "#" are no disks, --ignore takes the path as the
// scan prints it, and the disk path reaches smartctl as one argument.
TEST(DriveHealth, ScansDisksWithTheTool) {
    // One set of fake tools serves all cases below, so its record of calls spans several runs.
    harness::FakeTools tools;
    // Both disks get the same report, which leaves the exit status as their only difference: 8
    // makes the first critical, 64 gives the second a warning. The path "/dev/disk by id" ends at
    // its first blank, so the reply is set up for "/dev/disk".
    tools.replies("smartctl",
                  {{.args = {"--scan-open"},
                    .out = "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"
                           "# /dev/sdc -d scsi # /dev/sdc, SCSI device open failed\n"
                           "/dev/disk by id -d sat # odd name\n"},
                   {.args = {"--xall", "/dev/sda"}, .code = 8, .out_file = HEALTHY},
                   {.args = {"--xall", "/dev/disk"}, .code = 64, .out_file = HEALTHY}});
    // With a real scan the heading shows the path as scanned, not the short name used under
    // --test, so HEALTHY_LINE does not fit here.
    const std::string sda = "* /dev/sda (Western Digital Red, WDC WD40EFRX-68N32N0, SerNo WD-WCC7K1234567)";
    const std::string disk = "* /dev/disk (Western Digital Red, WDC WD40EFRX-68N32N0, SerNo WD-WCC7K1234567)";
    // Disks are expected in scan order, and the worst of them sets the summary and exit code: one
    // critical and one warning give 2. The bar at the end tells the loop below to compare only up
    // to there.
    const std::string both = "Checked 2 disks. There are critical errors.\n" + sda +
                             "[CRITICAL] \n  - SMART status check returned DISK FAILING.\n" + disk +
                             "[WARNING] \n  - The device error log contains records of errors.|";
    // --ignore takes a list split by commas and compares whole paths: "sda,disk" matches neither
    // disk and changes nothing, while naming both paths leaves no disk, which ends with exit code
    // 3.
    const Case cases[] = {
        {"two disks", {}, both, 2},
        {"--ignore by the scan's path", {"--ignore", "/dev/disk"},
         "Checked 1 disk. There are critical errors.\n" + sda + "[CRITICAL] \n  - SMART status check returned DISK "
                                                                "FAILING.|",
         2},
        {"a bare name is no path", {"--ignore", "sda,disk"}, both, 2},
        {"nothing left", {"--ignore", "/dev/sda,/dev/disk"}, "Did not find any disk.\n", 3},
    };
    // Uses run_plugin instead of check_case, as the latter takes a full output and these
    // expectations may stop at the bar. If the output has no bar at all, find gives npos, adding 1
    // wraps to 0, and the empty string fails the comparison. The last character is read through
    // rbegin, so an expected output must not be empty.
    for (const auto& c : cases) {
        const auto run = harness::run_plugin("drive-health", c.args, tools.options());
        EXPECT_EQ(run.code, c.code) << c.name;
        // Compare the message; the performance data was checked above.
        if (*c.out.rbegin() == '|')
            EXPECT_EQ(run.out.substr(0, run.out.find('|') + 1), c.out) << c.name;
        else
            EXPECT_EQ(run.out, c.out) << c.name;
    }
    // The first three calls belong to the case "two disks": the scan, then /dev/sda, then
    // /dev/disk. Reordering the cases would shift these positions.
    const auto calls = tools.calls("smartctl");
    // ASSERT ends the test here when calls are missing; with EXPECT the index 2 below could reach
    // past the end.
    ASSERT_GE(calls.size(), 3u);
    // Comparing the whole list also proves that neither "-d sat" nor the rest of the odd name is
    // passed on.
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"--xall", "/dev/disk"}));
    // The reports are read by their English wording, so the tool must run in the C locale.
    EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");
}

// Three ways to end without a disk to judge: error text from the scan, a scan without usable
// lines, and a run with no fake smartctl set up.
TEST(DriveHealth, ScanFailures) {
    harness::FakeTools tools;
    // The exit status is 0 on purpose: text on standard error alone must end the run with 3 and
    // become the message.
    tools.replies("smartctl", {{.args = {"--scan-open"}, .err = "glob: permission denied\n", .code = 0}});
    harness::check_case("drive-health", {"scan error text", {}, "glob: permission denied\n", 3}, tools.options());

    harness::FakeTools empty;
    empty.replies("smartctl", {{.args = {"--scan-open"}, .out = "# /dev/sdc -d scsi # open failed\n"}});
    harness::check_case("drive-health", {"only failed scan lines", {}, "Did not find any disk.\n", 3},
                        empty.options());
    // --always-ok also covers this early end: same message, with the suffix and exit code 0.
    harness::check_case("drive-health", {"always ok", {"--always-ok"}, "Did not find any disk. (always ok)\n", 0},
                        empty.options());

    harness::FakeTools none;
    // Asks only for exit code 3 and the tool's name in the output, so the exact wording of the
    // error stays free.
    const auto run = harness::run_plugin("drive-health", {}, none.options(true));
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.out.find("smartctl"), std::string::npos) << run.out;
}

}  // namespace
