#include "plugins/addrpool-fill/powershell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/env.hpp"
#include "testing/fake_tools.hpp"

namespace {

TEST(Powershell, RunsTheCommandAsOneArgumentWithoutAShell) {
    harness::FakeTools tools;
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

// How PowerShell reads a single-quoted literal at the start of `code`: any
// of its five single quotes opens and closes it, and two of them in a row
// inside stand for the second. Gives the value and the length read, or
// none when the literal does not end.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view code) {
    const auto quote_at = [&](std::size_t i) -> std::size_t {
        if (i < code.size() && code[i] == '\'') return 1;
        if (code.substr(i, 2) == "\xe2\x80" && i + 2 < code.size() &&
            static_cast<unsigned char>(code[i + 2]) >= 0x98 && static_cast<unsigned char>(code[i + 2]) <= 0x9b)
            return 3;
        return 0;
    };
    std::size_t i = quote_at(0);
    if (i == 0) return std::nullopt;
    std::string value;
    while (i < code.size()) {
        if (const std::size_t q = quote_at(i)) {
            const std::size_t second = quote_at(i + q);
            if (second == 0) return std::pair{value, i + q};
            value += code.substr(i + q, second);
            i += q + second;
        } else {
            value += code[i++];
        }
    }
    return std::nullopt;
}

// A value with any of PowerShell's single quotes stays one literal, read
// back as the very value: "dhcp01’; Remove-Item C:\x -Recurse; ’" must not
// close the literal at ’ and run the rest.
TEST(Powershell, QuotedValuesStayOneLiteral) {
    const std::pair<std::string, std::string> cases[] = {
        {"dhcp01", "'dhcp01'"},
        {"", "''"},
        {"it's $x", "'it''s $x'"},
        {"a\u2018b\u2019c\u201ad\u201be", "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'"},
        // Double quotes, U+2017 and a cut character are no single quotes.
        {"\u201c\u201d \u2017 \xe2\x80", "'\u201c\u201d \u2017 \xe2\x80'"},
    };
    for (const auto& [value, literal] : cases) EXPECT_EQ(lib::powershell::quote(value), literal) << value;

    for (const std::string value : {"dhcp01\u2019; Remove-Item C:\\x -Recurse; \u2019", "x\u2018\u2018; y", "'''",
                                    "\u201b'\u201a", "a'\u2019\u2018b"}) {
        const std::string literal = lib::powershell::quote(value);
        const auto read = read_literal(literal + "; more code");
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(read->first, value);
        EXPECT_EQ(read->second, literal.size()) << value << ": the literal ends early";
    }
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
