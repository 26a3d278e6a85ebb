#include "lib/io/powershell.hpp"

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/fake_tools.hpp"

namespace {

TEST(Powershell, RunsTheCommandAsOneArgumentWithoutAShell) {
    harness::FakeTools tools;
    // The script prints "|" after each argument, so a command split at its blanks would show extra
    // bars. The octal \377 is a byte that is not valid UTF-8.
    tools.script("powershell",
                 "printf '%s|' \"$@\"; printf 'warn\\377\\n' >&2; exit 4\n");
    harness::EnvGuard env;
    env.set("PATH", tools.path(true));
    // Quotes, "$" and a semicolon reach the program untouched.
    const std::string command = "Get-Item -Path 'C:\\it''s' ; echo $env:PATH \"x\"";
    const auto run = lib::powershell::run_ps(command);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.value.stdout_text, "-Command|" + command + "|");
    EXPECT_EQ(run.value.stderr_text, "warn\xff\n");
    EXPECT_EQ(run.value.retc, 4);
    EXPECT_EQ(run.value.args, (std::vector<std::string>{"powershell", "-Command", command}));
    ASSERT_EQ(tools.calls("powershell").size(), 1u);
    EXPECT_EQ(tools.calls("powershell")[0].args, (std::vector<std::string>{"-Command", command}));
}

TEST(Powershell, NoProgramGivesNoRecord) {
    harness::FakeTools tools;
    harness::EnvGuard env;
    env.set("PATH", tools.path(true));
    const auto run = lib::powershell::run_ps("Get-Date");
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.error.find("powershell"), std::string::npos) << run.error;
}

}  // namespace
