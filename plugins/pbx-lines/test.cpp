/*
 * Runs the pbx-lines plugin as a program and compares what it prints and its exit code with the
 * expected text, character by character. A case takes the PBX's answer either from a stored one
 * through harness::canned() or inline after --test, as standard output, standard error and exit
 * code parted by commas. The second test looks at the command line alone: the defaults named in
 * the help, and a threshold that is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxLines, WholeOutput) {
    // The default thresholds are 80 and 90, so 4 of 4 calls, 100.0 %, is critical. With 50 and 101
    // the same answer only warns, and --always-ok then sets the exit code to 0 but leaves the
    // [WARNING] marker in the text. The cases without a maximum and with one of 0 differ just in
    // the last field of the channel items, which is empty in one and 0 in the other.
    const harness::Case cases[] = {
        {"two SIP channels of 30", harness::canned("pbx-lines", "sip-of-30"),
         "6.7% call usage (2/30). Current channels: 2x SIP|'used_percent'=6.7%;80;90;0;100 "
         "'max_calls'=30;;;0; 'channel_dahdi'=0;;;0;30 'channel_sip'=2;;;0;30 'channel_other'=0;;;0;30\n",
         0},
        {"every kind, all lines busy", harness::canned("pbx-lines", "full"),
         "100.0% call usage (4/4) [CRITICAL]. Current channels: 2x DAHDI, 1x SIP, 1x other"
         "|'used_percent'=100.0%;80;90;0;100 'max_calls'=4;;;0; 'channel_dahdi'=2;;;0;4 "
         "'channel_sip'=1;;;0;4 'channel_other'=1;;;0;4\n",
         2},
        {"warning, always ok", harness::canned("pbx-lines", "full", {"--warn", "50", "--crit", "101", "--always-ok"}),
         "100.0% call usage (4/4) [WARNING]. Current channels: 2x DAHDI, 1x SIP, 1x other (always ok)"
         "|'used_percent'=100.0%;50;101;0;100 'max_calls'=4;;;0; 'channel_dahdi'=2;;;0;4 "
         "'channel_sip'=1;;;0;4 'channel_other'=1;;;0;4\n",
         0},
        // Thresholds keep the user's text: a whole number stays whole, a
        // fraction as written; 6.7 % is at the critical threshold.
        {"thresholds as given", harness::canned("pbx-lines", "sip-of-30", {"--warning", "5", "--critical", " 6.70"}),
         "6.7% call usage (2/30) [CRITICAL]. Current channels: 2x SIP|'used_percent'=6.7%;5;6.70;0;100 "
         "'max_calls'=30;;;0; 'channel_dahdi'=0;;;0;30 'channel_sip'=2;;;0;30 'channel_other'=0;;;0;30\n",
         2},
        {"no maximum", harness::canned("pbx-lines", "no-max"),
         "Current channels: 2x SIP|'channel_dahdi'=0;;;0; 'channel_sip'=2;;;0; 'channel_other'=0;;;0;\n", 0},
        {"idle", harness::canned("pbx-lines", "idle"),
         "0.0% call usage (0/30). No channels active.|'used_percent'=0.0%;80;90;0;100 'max_calls'=30;;;0; "
         "'channel_dahdi'=0;;;0;30 'channel_sip'=0;;;0;30 'channel_other'=0;;;0;30\n",
         0},
        {"a maximum of 0", harness::canned("pbx-lines", "zero-max"),
         "Current channels: 1x SIP|'channel_dahdi'=0;;;0;0 'channel_sip'=1;;;0;0 'channel_other'=0;;;0;0\n", 0},
        {"section missing", {"--test", "<<<starface>>>,,0"},
         "The PBX's answer has no section \"starface_channels\".\n", 3},
        // The section is there and lists no channel: none is active.
        {"empty section", {"--test", "<<<starface_channels>>>\n<<<starface>>>,,0"},
         "No channels active.|'channel_dahdi'=0;;;0; 'channel_sip'=0;;;0; 'channel_other'=0;;;0;\n", 0},
        {"a maximum that is no number", {"--test", "<<<starface_channels>>>\nmany max calls,,0"},
         "std::invalid_argument: The maximum number of calls is not a number: \"many\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-lines", c);
}

TEST(PbxLines, ThresholdsAreNumbersShownAsGiven) {
    std::string help;  // without the blanks and breaks of its layout
    for (char c : harness::run_plugin("pbx-lines", {"--help"}).out)
        if (c != ' ' && c != '\n') help += c;
    // The expected text is written without blanks too, so a change in how the help wraps its lines
    // does not break the test.
    EXPECT_NE(help.find("criticalthresholdforthecallusage,inpercent.Default:90."), std::string::npos) << help;
    EXPECT_NE(help.find("warningthresholdforthecallusage,inpercent.Default:80."), std::string::npos) << help;
    // The answer has no "starface_channels" section, which would give exit code 3 as well. It is
    // the option's name on standard error that shows the threshold was refused before the answer
    // was read.
    const auto refused = harness::run_plugin("pbx-lines", {"--warning", "lots", "--test", "<<<x>>>,,0"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("--warning"), std::string::npos) << refused.err;
}

}  // namespace
