// The fixtures are `ntpq -p` answers of ntpd 4.2.8: "selected" with a
// selected peer beside others, "local-clock" with the undisciplined local
// clock selected, "no-peer" before any peer was selected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Drops the fixture's last character, its line break: the plugin prints the answer inside its
// message, and the performance data follows the answer's last visible character directly with "|".
std::string answer(const char* name) {
    std::string text = harness::read_file(harness::fixture("clock-offset-classic", name));
    return text.substr(0, text.size() - 1);
}

// Neither line begins with "*", so the plugin passes over both when it looks for the selected
// peer. They still belong in the expected output, because the message repeats the whole answer.
const std::string HEADER =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n";

TEST(ClockOffsetClassic, JudgesTheSelectedPeer) {
    harness::TempDir dir;
    int files = 0;
    // Each call writes to a new file name, so the cases built in one array do not overwrite each
    // other's answers. The value for --test has three fields: the file with the standard output,
    // an empty standard error and the exit code 0.
    const auto answer_file = [&](const std::string& text) {
        return dir.write("answer-" + std::to_string(++files), text) + ",,0";
    };
    // Four selected lines, two of them unreadable. The first is replaced by b.example; c.example
    // has no number as its stratum and d.example none as its offset, so neither replaces it.
    // Offset -1.5 and stratum 4 remain, which is OK, whereas the 900.5 of a.example would have
    // warned.
    const std::string several = dir.write("several", HEADER +
                        "*a.example 192.0.2.1  3 u 1 64 377 1.0 900.5 0.1\n"
                        "*b.example 192.0.2.2  4 u 1 64 377 2.0 -1.5 0.2\n"
                        "*c.example 192.0.2.3  x u 1 64 377 3.0 -2.5 0.3\n"
                        "*d.example 192.0.2.4  5 u 1 64 377 4.0 fast 0.4\n");
    // Each case holds a name, the arguments, the expected output and the exit code. The offset is
    // judged by its absolute value: -812.500 reaches the default 800 and warns, and with "-c 812"
    // it is critical, which outweighs the warning of stratum 10. "+800" is exactly on the
    // threshold and warns; it keeps its sign in the message but loses it in the performance data.
    const Case cases[] = {
        {"selected peer", harness::canned("clock-offset-classic", "selected"),
         "NTP offset is -0.123ms, Stratum is 2\n\n" + answer("selected") +
             "|'delay'=0.458ms;;;; 'jitter'=0.045ms;;;; 'offset'=-0.123ms;800;86400000;; "
             "'stratum'=2;9;;0;\n",
         0},
        {"LOCAL(0) is a peer like any other",
         harness::canned("clock-offset-classic", "local-clock"),
         "NTP offset is -812.500ms [WARNING], Stratum is 10 is >= 9 [WARNING]\n\n" +
             answer("local-clock") +
             "|'delay'=0.000ms;;;; 'jitter'=0.000ms;;;; 'offset'=-812.500ms;800;86400000;; "
             "'stratum'=10;9;;0;\n",
         1},
        {"critical offset", harness::canned("clock-offset-classic", "local-clock", {"-c", "812"}),
         "NTP offset is -812.500ms [CRITICAL], Stratum is 10 is >= 9 [WARNING]\n\n" +
             answer("local-clock") +
             "|'delay'=0.000ms;;;; 'jitter'=0.000ms;;;; 'offset'=-812.500ms;800;812;; "
             "'stratum'=10;9;;0;\n",
         2},
        {"a positive offset written with its sign is that number",
         {"--test", answer_file(HEADER + "*ntp1.example.co 192.0.2.7  2 u 33 64 377 0.412 +800 0.051\n")},
         "NTP offset is +800ms [WARNING], Stratum is 2\n\n" + HEADER +
             "*ntp1.example.co 192.0.2.7  2 u 33 64 377 0.412 +800 0.051"
             "|'delay'=0.412ms;;;; 'jitter'=0.051ms;;;; 'offset'=800ms;800;86400000;; 'stratum'=2;9;;0;\n",
         1},
        {"no selected peer", harness::canned("clock-offset-classic", "no-peer"),
         "No NTP server used.\n", 1},
        {"the local clock by its old name",
         {"--test", answer_file(HEADER + "*LOCAL           .LOCL.          10 l   20   64  377    0.000    0.000   0.000\n")},
         "Only LOCAL clock is used.\n", 1},
        {"an unreadable selected line", {"--test", answer_file(HEADER + "*ntp1 2 u 0.1 0.2\n")},
         "No NTP server used.\n", 1},
        {"of several selected lines the last readable one counts",
         {"--test", several + ",,0"},
         "NTP offset is -1.5ms, Stratum is 4\n\n" + HEADER +
             "*a.example 192.0.2.1  3 u 1 64 377 1.0 900.5 0.1\n"
             "*b.example 192.0.2.2  4 u 1 64 377 2.0 -1.5 0.2\n"
             "*c.example 192.0.2.3  x u 1 64 377 3.0 -2.5 0.3\n"
             "*d.example 192.0.2.4  5 u 1 64 377 4.0 fast 0.4"
             "|'delay'=2.0ms;;;; 'jitter'=0.2ms;;;; 'offset'=-1.5ms;800;86400000;; "
             "'stratum'=4;9;;0;\n",
         0},
        {"standard error", {"--test", ",ntpq: read: Connection refused,1"},
         "ntpq: read: Connection refused\n", 3},
    };
    // The plugin reads the answers by path, so the temporary directory has to exist until this
    // loop is done.
    for (const auto& c : cases) harness::check_case("clock-offset-classic", c);
}

TEST(ClockOffsetClassic, RunsNtpq) {
    harness::FakeTools tools;
    // Without --test the plugin calls ntpq itself, so a fake one answers here, and only for the
    // argument "-p".
    tools.replies("ntpq", {{.args = {"-p"}, .out_file = harness::fixture("clock-offset-classic", "no-peer")}});
    harness::check_case("clock-offset-classic", {"ntpq -p", {}, "No NTP server used.\n", 1},
                        tools.options());
    // Column texts and number formats can depend on the locale, so the plugin has to call the tool
    // in the C locale.
    EXPECT_EQ(tools.calls("ntpq").at(0).env.at("LC_ALL"), "C");
}

}  // namespace
