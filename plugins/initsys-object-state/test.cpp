/*
 * Runs the initsys-object-state plugin against a shell script that plays systemctl, and compares
 * the printed text and the exit code with what each case expects. The fixture installs the script
 * before every test and keeps the environment in options, which check() passes on with each case.
 * The script chooses its answer by the unit name, or refuses everything when FAKE_SYSTEMCTL is
 * "nobus", so a case is steered by its command line and a whole group by the environment. Further
 * tests take systemctl away altogether and hand the plugin command lines that its parser has to
 * refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

// Answers `systemctl show -p LoadState,ActiveState,SubState,UnitFileState --
// UNIT` as systemd 252 does: the four properties one a line, an empty
// UnitFileState for units without a unit file, "not-found" for unknown units,
// a warning on stderr for a name it has to escape, and the refusal of a host
// whose PID 1 is not systemd. Any other command line, or a locale other than
// C, is an error the tests would see.
constexpr const char* FAKE_SYSTEMCTL = R"SH(if [ "$LC_ALL" != C ]; then
    echo "fake systemctl: LC_ALL is '$LC_ALL', not C" >&2
    exit 90
fi
if [ "$FAKE_SYSTEMCTL" = nobus ]; then
    echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
    echo "Failed to connect to bus: Host is down" >&2
    exit 1
fi
if [ $# -ne 5 ] || [ "$1" != show ] || [ "$2" != -p ] ||
   [ "$3" != LoadState,ActiveState,SubState,UnitFileState ] || [ "$4" != -- ]; then
    echo "fake systemctl: unexpected arguments: $*" >&2
    exit 91
fi
state() { printf 'LoadState=%s\nActiveState=%s\nSubState=%s\nUnitFileState=%s\n' "$1" "$2" "$3" "$4"; }
case "$5" in
    sshd|sshd.service) state loaded active running enabled ;;
    cron|cron.service) state loaded failed failed enabled ;;
    atd|atd.service) state loaded inactive dead disabled ;;
    nginx.service) state loaded reloading reload enabled ;;
    cache.service) state loaded maintenance cleaning enabled ;;
    dev-sda.device) state loaded active plugged '' ;;
    masked.service) state masked inactive dead masked ;;
    truncated.service) printf 'LoadState=loaded\nActiveState=active\nSubState=running\n' ;;
    *' '*)
        printf 'Invalid unit name "%s" escaped as "%s" (maybe you should use systemd-escape?).\n' \
            "$5" "$(printf %s "$5" | sed 's/ /\\x20/g')" >&2
        state not-found inactive dead '' ;;
    *) state not-found inactive dead '' ;;
esac
)SH";

using harness::Case;

// GoogleTest builds a new object for each test, so changes a test makes to the environment do not
// reach the next one.
class InitsysObjectState : public ::testing::Test {
protected:
    harness::FakeTools tools;
    // Read anew by every check(), so a change applies to the cases that run after it.
    harness::RunOptions options;

    void SetUp() override {
        tools.script("systemctl", FAKE_SYSTEMCTL);
        // PATH leads the plugin to the script. The German locale makes the script exit with code
        // 90 unless the plugin itself sets LC_ALL to C, so each case that reaches the script tests
        // that as well.
        options.env = {{"PATH", tools.path()}, {"LC_ALL", "de_DE.UTF-8"}};
    }

    // Only for cases that expect a full answer on stdout; refused command lines are tested with
    // run_plugin, since their message goes to stderr.
    void check(const Case& c) { harness::check_case("initsys-object-state", c, options); }
};

// Exit code 0 means that every state asked for matched, 1 is the default severity for a mismatch
// and 2 comes from "--severity crit".
TEST_F(InitsysObjectState, ComparesTheStates) {
    // The problems appear in the fixed order load, active, sub, unit file, whatever the order of
    // the options; cron is loaded as expected, so its list starts with ActiveState. For "nosuch"
    // the default load state "loaded" reports the absence and nothing else, while "--loadstate
    // None" lets the comparison go on with inactive, dead and an empty unit-file state. The names
    // "-h" and "--all" reach the script as its fifth argument behind "--" and get the answer for
    // unknown units; without the "--" the script would count four arguments and exit with code 91.
    const Case cases[] = {
        {"active unit, only the load state compared",
         {"--unit", "sshd"},
         "sshd is loaded, active, running\n",
         0},
        {"every expectation met",
         {"--unit", "sshd.service", "--activestate", "active", "--substate", "running",
          "--unitfilestate", "enabled"},
         "sshd.service is loaded, active, running, UnitFileState is \"enabled\".\n",
         0},
        {"one of several accepted states",
         {"--unit", "sshd", "--activestate", "activating", "--activestate", "active"},
         "sshd is loaded, active, running\n",
         0},
        {"reloading accepted besides active",
         {"--unit", "nginx.service", "--activestate", "active", "--activestate", "reloading"},
         "nginx.service is loaded, reloading, reload\n",
         0},
        {"reloading unit, only active accepted",
         {"--unit", "nginx.service", "--activestate", "active", "--severity", "crit"},
         "nginx.service - ActiveState is \"reloading\", but supposed to be \"['active']\"\n",
         2},
        {"maintenance while cleaned",
         {"--unit", "cache.service", "--activestate", "maintenance", "--substate", "cleaning"},
         "cache.service is loaded, maintenance, cleaning\n",
         0},
        {"stopped service, running expected",
         {"--unit", "atd", "--substate", "running"},
         "atd - SubState is \"dead\", but supposed to be \"['running']\"\n",
         1},
        {"failed unit, all problems in order, crit",
         {"--unit", "cron", "--activestate", "active", "--activestate", "activating", "--substate",
          "running", "--unitfilestate", "disabled", "--severity", "crit"},
         "cron - ActiveState is \"failed\", but supposed to be \"['active', 'activating']\"; "
         "SubState is \"failed\", but supposed to be \"['running']\"; "
         "UnitFileState is \"enabled\", but supposed to be \"disabled\"\n",
         2},
        {"load state differs",
         {"--unit", "masked.service", "--unitfilestate", "masked"},
         "masked.service - LoadState is \"masked\", but supposed to be \"loaded\"\n",
         1},
        {"masked expected",
         {"--unit", "masked.service", "--loadstate", "masked", "--activestate", "inactive",
          "--unitfilestate", "masked"},
         "masked.service is masked, inactive, dead, UnitFileState is \"masked\".\n",
         0},
        {"missing unit", {"--unit", "nosuch"}, "nosuch - Unit nosuch not found.\n", 1},
        {"missing unit: nothing else is compared",
         {"--unit", "nosuch", "--activestate", "active", "--unitfilestate", "enabled", "--severity",
          "crit"},
         "nosuch - Unit nosuch not found.\n",
         2},
        {"missing unit, load state switched off",
         {"--unit", "nosuch", "--loadstate", "None", "--activestate", "active", "--substate",
          "running", "--unitfilestate", "enabled"},
         "nosuch - ActiveState is \"inactive\", but supposed to be \"['active']\"; "
         "SubState is \"dead\", but supposed to be \"['running']\"; "
         "UnitFileState is \"empty\", but supposed to be \"enabled\"\n",
         1},
        {"missing unit, load state switched off, states as systemctl reports them",
         {"--unit", "nosuch", "--loadstate", "None", "--activestate", "inactive", "--substate",
          "dead"},
         "nosuch is not-found, inactive, dead\n",
         0},
        {"absence expected and found",
         {"--unit", "nosuch", "--loadstate", "not-found", "--unitfilestate", "empty"},
         "nosuch is not-found, inactive, dead, UnitFileState is \"\".\n",
         0},
        {"absence expected, unit there",
         {"--unit", "sshd", "--loadstate", "not-found"},
         "sshd - LoadState is \"loaded\", but supposed to be \"not-found\"\n",
         1},
        {"empty unit-file state matches empty",
         {"--unit", "dev-sda.device", "--unitfilestate", "empty", "--substate", "plugged"},
         "dev-sda.device is loaded, active, plugged, UnitFileState is \"\".\n",
         0},
        {"empty unit-file state shown as empty",
         {"--unit", "dev-sda.device", "--unitfilestate", "enabled"},
         "dev-sda.device - UnitFileState is \"empty\", but supposed to be \"enabled\"\n",
         1},
        {"None in a list switches it off",
         {"--unit", "sshd", "--activestate", "failed", "--activestate", "None", "--substate",
          "None"},
         "sshd is loaded, active, running\n",
         0},
        {"unit-file state None: not compared, not shown",
         {"--unit", "sshd", "--unitfilestate", "None"},
         "sshd is loaded, active, running\n",
         0},
        {"a name that looks like an option is a unit name",
         {"--unit", "-h"},
         "-h - Unit -h not found.\n",
         1},
        {"a long option as unit name",
         {"--unit=--all", "--loadstate", "None"},
         "--all is not-found, inactive, dead\n",
         0},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(InitsysObjectState, FailingSystemctlIsUnknown) {
    // For "foo bar" the script exits with code 0 and prints all four states, so the text on stderr
    // alone makes the run UNKNOWN. The blank line before "Stderr:" comes from the newline that
    // ends the captured output plus the one in the message. For truncated.service the fourth line
    // is absent, unlike dev-sda.device above, which has the line with an empty value and is
    // accepted. Both messages show the command without the unit name, hence the blank before the
    // closing backtick.
    const Case cases[] = {
        {"warning on stderr",
         {"--unit", "foo bar"},
         "Bash command `systemctl show -p LoadState,ActiveState,SubState,UnitFileState ` failed.\n"
         "Stdout: LoadState=not-found\nActiveState=inactive\nSubState=dead\nUnitFileState=\n\n"
         "Stderr: Invalid unit name \"foo bar\" escaped as \"foo\\x20bar\" (maybe you should use "
         "systemd-escape?).\n",
         3},
        {"property missing",
         {"--unit", "truncated.service"},
         "Bash command `systemctl show -p LoadState,ActiveState,SubState,UnitFileState ` printed "
         "no "
         "\"UnitFileState=\" line.\n"
         "Stdout: LoadState=loaded\nActiveState=active\nSubState=running\n",
         3},
    };
    for (const auto& c : cases) check(c);

    // Has to follow the loop: with this variable set the script refuses before it looks at its
    // arguments, so the cases above would not get their answers.
    options.env.push_back({"FAKE_SYSTEMCTL", "nobus"});
    // The severity "crit" is given to show that it does not change the result: a systemctl that
    // cannot answer is UNKNOWN, code 3, not a state that differs.
    check(
        {"no service manager",
         {"--unit", "sshd", "--severity", "crit"},
         "Bash command `systemctl show -p LoadState,ActiveState,SubState,UnitFileState ` failed.\n"
         "Stdout: \n"
         "Stderr: System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n",
         3});
}

TEST_F(InitsysObjectState, MissingSystemctl) {
    harness::FakeTools none;
    // Replaces the environment made in SetUp, including the PATH that leads to the script.
    options = none.options(true);
    // The message comes from the failed start of the command, not from main_, and therefore quotes
    // the whole command line with "-- sshd" at its end.
    check({"not installed",
           {"--unit", "sshd"},
           "OS Error \"2 No such file or directory\" calling command \"systemctl show -p "
           "LoadState,ActiveState,SubState,UnitFileState -- sshd\"\n",
           3});
}

TEST_F(InitsysObjectState, RefusesBadCommandLines) {
    // In order: the required --unit is missing; "running" is a sub state and not an active state;
    // "up" is no sub state; "none" lacks the capital N; an empty text is not the word "empty"; and
    // "unknown" is not accepted as a severity.
    const std::vector<std::string> bad[] = {
        {},
        {"--unit", "sshd", "--activestate", "running"},
        {"--unit", "sshd", "--substate", "up"},
        {"--unit", "sshd", "--loadstate", "none"},
        {"--unit", "sshd", "--unitfilestate", ""},
        {"--unit", "sshd", "--severity", "unknown"},
    };
    for (const auto& args : bad) {
        // Uses run_plugin instead of check(), because stdout, stderr and the exit code are looked
        // at separately.
        auto r = harness::run_plugin("initsys-object-state", args, options);
        EXPECT_EQ(r.code, 3) << ::testing::PrintToString(args);
        // Nothing may appear on stdout, where a normal result is printed, so a usage error cannot
        // be mistaken for the state of a unit.
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
        // Only the beginning of the message is compared, which leaves the wording of the parser's
        // errors free to change.
        EXPECT_NE(r.err.find("initsys-object-state: error: "), std::string::npos) << r.err;
    }
}

}  // namespace
