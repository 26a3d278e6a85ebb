// The fixtures are the output of systemd 252's
// `systemctl --state=failed --no-pager --no-legend`: "several" and "one" under
// LC_ALL=C (failed units marked "*"), "several-utf8" in a UTF-8 locale
// (marked "●"), "none" with no failed unit (no output at all).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Builds the value for --test, three fields joined by commas: the path of a recorded output, the
// stderr text and the return code. canned("none", "", "1") gives the fixture path followed by
// ",,1". The plugin splits the value at the commas, so an err text passed here should contain
// none.
std::string canned(const char* fixture, const char* err = "", const char* retc = "0") {
    return harness::fixture("initsys-failures", fixture) + "," + err + "," + retc;
}

// Expected output for both five-unit fixtures. The unit column is 39 characters wide, set by the
// cryptsetup name, whose "\x2d" stays as four plain characters. The perfdata reads value 5,
// warning threshold 1, no critical threshold, minimum 0.
const std::string SEVERAL =
    "There are 5 failed units.\n"
    "\n"
    "\n"
    "unit                                    ! load      ! active ! sub    ! description                      \n"
    "----------------------------------------+-----------+--------+--------+----------------------------------\n"
    "dhcpd.service                           ! loaded    ! failed ! failed ! ISC DHCP IPv4 server             \n"
    "foo.service                             ! loaded    ! failed ! failed ! Foo daemon                       \n"
    "logrotate.service                       ! loaded    ! failed ! failed ! Rotate log files                 \n"
    "old-backup.service                      ! not-found ! failed ! failed ! old-backup.service               \n"
    "systemd-cryptsetup@luks\\x2d3f2a.service ! loaded    ! failed ! failed ! Cryptography Setup for luks-3f2a"
    "|'initsys-failures'=5;1;;0;\n";

// With a count of 1 both pluralize calls switch to the singular, "is" and "unit". "Foo daemon" is
// one character shorter than its heading "description", yet the perfdata follows without a blank,
// so padding at the very end of the message is not printed.
const std::string ONE =
    "There is 1 failed unit.\n"
    "\n"
    "\n"
    "unit        ! load   ! active ! sub    ! description \n"
    "------------+--------+--------+--------+-------------\n"
    "foo.service ! loaded ! failed ! failed ! Foo daemon|'initsys-failures'=1;1;;0;\n";

// The perfdata is printed for a count of zero too, so a graph of the value has no gaps while
// nothing has failed.
const std::string OK = "Everything is ok.|'initsys-failures'=0;1;;0;\n";

TEST(InitsysFailures, ListsFailedUnits) {
    // The last case writes the systemctl output straight into --test instead of naming a file. Its
    // empty line gives an empty word list, which main_ skips before parse_unit_line reads
    // words[0]. The line of b.mount has no marker, so its columns start at word 0 instead of 1.
    // "Foo   bar" comes out as "Foo bar" because the description is joined again from single
    // words.
    const Case cases[] = {
        {"several", {"--test", canned("several")}, SEVERAL, 1},
        {"one", {"--test", canned("one")}, ONE, 1},
        {"none", {"--test", canned("none")}, OK, 0},
        {"bullets of a UTF-8 locale", {"--test", canned("several-utf8")}, SEVERAL, 1},
        {"the return code may be empty", {"--test", canned("one", "", "")}, ONE, 1},
        {"always ok",
         {"--test", canned("one"), "--always-ok"},
         "There is 1 failed unit.\n"
         "\n"
         "\n"
         "unit        ! load   ! active ! sub    ! description \n"
         "------------+--------+--------+--------+-------------\n"
         "foo.service ! loaded ! failed ! failed ! Foo daemon (always "
         "ok)|'initsys-failures'=1;1;;0;\n",
         0},
        {"line with and without marker, blanks in the description",
         {"--test",
          "* a.service loaded failed failed Foo   bar\n\n b.mount  loaded failed failed  X \n,,0"},
         "There are 2 failed units.\n"
         "\n"
         "\n"
         "unit      ! load   ! active ! sub    ! description \n"
         "----------+--------+--------+--------+-------------\n"
         "a.service ! loaded ! failed ! failed ! Foo bar     \n"
         "b.mount   ! loaded ! failed ! failed ! X|'initsys-failures'=2;1;;0;\n",
         1},
    };
    for (const auto& c : cases) harness::check_case("initsys-failures", c);
}

// Filtering happens before counting, so an ignored unit is missing from the table, the headline
// and the perfdata alike. When nothing is left, the result is the same as with no failed unit.
TEST(InitsysFailures, IgnoresUnitsByPattern) {
    // A pattern has to cover the name from its first to its last character: "foo" and "*oo" both
    // miss "foo.service" because nothing in them matches ".service". In the two-pattern case dhcpd
    // and logrotate remain of five units, and the columns are sized for these rows alone: 17
    // characters for "logrotate.service", and 6 for "loaded" since the "not-found" row is gone.
    const Case cases[] = {
        {"prefix pattern", {"--test", canned("one"), "--ignore", "foo*"}, OK, 0},
        {"exact name", {"--test", canned("one"), "--ignore", "foo.service"}, OK, 0},
        {"question mark", {"--test", canned("one"), "--ignore", "?oo.servic?"}, OK, 0},
        {"set", {"--test", canned("one"), "--ignore", "[efg]oo.service"}, OK, 0},
        {"case-sensitive", {"--test", canned("one"), "--ignore", "FOO*"}, ONE, 1},
        {"the whole name must match", {"--test", canned("one"), "--ignore", "foo"}, ONE, 1},
        {"not a search", {"--test", canned("one"), "--ignore", "*oo"}, ONE, 1},
        {"negated set", {"--test", canned("one"), "--ignore", "[!f]*"}, ONE, 1},
        {"every pattern counts, backslashes are plain characters",
         {"--test", canned("several"), "--ignore", "systemd-cryptsetup@luks\\x2d*", "--ignore",
          "[!dl]*"},
         "There are 2 failed units.\n"
         "\n"
         "\n"
         "unit              ! load   ! active ! sub    ! description          \n"
         "------------------+--------+--------+--------+----------------------\n"
         "dhcpd.service     ! loaded ! failed ! failed ! ISC DHCP IPv4 server \n"
         "logrotate.service ! loaded ! failed ! failed ! Rotate log files|'initsys-failures'=2;1;;0;\n",
         1},
        {"all ignored", {"--test", canned("several-utf8"), "--ignore", "*"}, OK, 0},
    };
    for (const auto& c : cases) harness::check_case("initsys-failures", c);
}

// These runs end through lib::base::cu with exit code 3. It is not given the --always-ok setting,
// so that option cannot turn an unreadable answer into OK.
TEST(InitsysFailures, UnreadableAnswersAreUnknown) {
    // The return code is looked at before the output: "several" would parse, but with code 1 none
    // of its lines is read. In the last case the marker is skipped, which leaves three words,
    // "foo.service loaded failed", one fewer than the four a row needs.
    const Case cases[] = {
        {"no service manager",
         {"--test", canned("none",
                           "System has not been booted with systemd as init system (PID 1). "
                           "Can't operate.",
                           "1")},
         "systemctl was unable to return any data.\n",
         3},
        {"not even with always ok",
         {"--test", canned("several", "", "1"), "--always-ok"},
         "systemctl was unable to return any data.\n",
         3},
        {"too few columns",
         {"--test", "* foo.service loaded failed,,0"},
         "Unable to read the systemctl line \"* foo.service loaded failed\": a unit line needs at "
         "least four columns (unit, load, active, sub).\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("initsys-failures", c);
}

// Without --test the plugin runs systemctl itself, with LC_ALL=C.
TEST(InitsysFailures, RunsSystemctl) {
    harness::FakeTools tools;
    // The reply belongs to exactly these arguments, so the list has to change together with the
    // command in main_.
    tools.replies("systemctl", {{.args = {"--state=failed", "--no-pager", "--no-legend"},
                                 .out_file = harness::fixture("initsys-failures", "one")}});
    harness::RunOptions options = tools.options();
    // The caller's locale differs from C on purpose: the check of LC_ALL below can then hold only
    // if the plugin sets the variable for its child process.
    options.env.emplace_back("LC_ALL", "de_DE.UTF-8");
    harness::check_case("initsys-failures", {"systemctl run", {}, ONE, 1}, options);
    const auto calls = tools.calls("systemctl");
    // Stops the test here when the count is wrong, since calls[0] would be out of range on an
    // empty list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");

    harness::FakeTools none;
    // Replaces the options as a whole, so neither the systemctl reply nor the German locale from
    // above is in effect. The command cannot be started, and coe ends the run before main_ gets a
    // return code to look at.
    options = none.options(true);
    harness::check_case("initsys-failures",
                        {"systemctl not installed", {},
                         "OS Error \"2 No such file or directory\" calling command \"systemctl "
                         "--state=failed --no-pager --no-legend\"\n",
                         3},
                        options);
}

}  // namespace
