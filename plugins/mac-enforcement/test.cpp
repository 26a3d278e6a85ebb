// getenforce is a fake tool.
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

// Covers match and mismatch, with and without --always-ok. The advice line has to follow the mode
// that getenforce prints, whatever was expected.
TEST(MacEnforcement, ModeAgainstTheExpectedOne) {
    const struct {
        const char* name;
        // What the fake getenforce prints, including the newline that the plugin must strip before
        // it compares.
        std::string mode;
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {"enforcing", "Enforcing\n", {}, "SELinux mode is \"Enforcing\" (as expected).\n", 0},
        {"permissive as expected", "Permissive\n", {"--mode", "permissive"},
         "SELinux mode is \"Permissive\" (as expected).\nMake SELinux Enforcing Again.\n", 0},
        {"permissive, enforcing expected", "Permissive\n", {},
         "SELinux mode is \"Permissive\", but supposed to be \"enforcing\".\nMake SELinux Enforcing Again.\n", 1},
        {"disabled, always ok", "Disabled\n", {"--always-ok"},
         "SELinux mode is \"Disabled\", but supposed to be \"enforcing\".\nMake SELinux Enforcing Again. (always ok)\n", 0},
        {"enforcing, disabled expected", "Enforcing\n", {"--mode", "disabled"},
         "SELinux mode is \"Enforcing\", but supposed to be \"disabled\".\n", 1},
        {"the ok result ignores always ok", "Enforcing\n", {"--always-ok"},
         "SELinux mode is \"Enforcing\" (as expected).\n", 0},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so no reply is left over from the one before.
        harness::FakeTools tools;
        tools.replies("getenforce", {{.args = {}, .out = c.mode}});
        harness::check_case("mac-enforcement", {c.name, c.args, c.out, c.code}, tools.options());
    }
}

TEST(MacEnforcement, WithoutSelinux) {
    // No reply for getenforce is set up here, which leads to the "not applicable" message and exit
    // code 3.
    harness::FakeTools none;
    harness::check_case("mac-enforcement", {"no getenforce", {}, "SELinux is not applicable to your system.\n", 3},
                        none.options(true));
    // Needs no fake tool, as the parser refuses the value before getenforce would be called. The
    // message goes to the error output, not the normal one.
    const auto refused = harness::run_plugin("mac-enforcement", {"--mode", "Enforcing"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("invalid choice: 'Enforcing'"), std::string::npos) << refused.err;
}

}  // namespace
