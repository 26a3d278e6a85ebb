/*
 * Checks the phrases and the shell unwrapping against literal expected values, without running a
 * command. Two tests walk a table of hand-made results, and the third calls the text functions
 * directly. Since whole strings are compared, a change of wording in the code has to be made here
 * as well.
 */
#include "lib/io/tool_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/io/shell.hpp"

namespace {

using lib::shell::CommandResult;

TEST(ToolAnswer, Failed) {
    // The initialisers give standard output, standard error and return code, in that order. In the
    // last row 300 characters shrink to 197 plus "...", which together make the limit of 200.
    const struct {
        const char* name;
        CommandResult result;
        std::string text;
    } cases[] = {
        {"silent exit", {"", "", 1}, "the command \"mailq\" failed with exit status 1 and wrote nothing"},
        {"blanks only", {" \n", "\n", 2}, "the command \"mailq\" failed with exit status 2 and wrote nothing"},
        {"signal", {"", "", -11}, "the command \"mailq\" was killed by signal 11 (SIGSEGV) and wrote nothing"},
        {"standard error first", {"listing\n", "mailq: fatal: no queue\n", 75},
         "the command \"mailq\" failed with exit status 75: \"mailq: fatal: no queue\""},
        {"output when there is no error text", {"half a\nlisting\n", "", -9},
         "the command \"mailq\" was killed by signal 9 (SIGKILL): \"half a\\nlisting\""},
        {"long text shortened", {std::string(300, 'x'), "", 1},
         "the command \"mailq\" failed with exit status 1: \"" + std::string(197, 'x') + "...\""},
    };
    // The name is printed with a mismatch, as the loop alone would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(lib::tool_answer::failed("mailq", c.result), c.text) << c.name;
}

TEST(ToolAnswer, UnrecognisedAndSentence) {
    using lib::tool_answer::sentence;
    using lib::tool_answer::unrecognised;
    EXPECT_EQ(unrecognised("redis-cli", " \n"), "the command \"redis-cli\" returned nothing");
    // The line break stays because the escape sequence after it is no white space, so strip()
    // stops there and the control characters appear in escaped form.
    EXPECT_EQ(unrecognised("podman", "<html>502 Bad Gateway</html>\r\n\x1b[0m"),
              "the command \"podman\" returned nothing we recognise: \"<html>502 Bad Gateway</html>\\r\\n\\x1b[0m\"");
    EXPECT_EQ(sentence("the command \"x\" returned nothing"), "The command \"x\" returned nothing.");
    EXPECT_EQ(sentence("done."), "Done.");
    EXPECT_EQ(lib::tool_answer::ending(3), "exit status 3");
    EXPECT_EQ(lib::tool_answer::ending(-15), "signal 15 (SIGTERM)");
    // No signal has the number 200, so the phrase carries no name in brackets.
    EXPECT_EQ(lib::tool_answer::ending(-200), "signal 200");
}

// The shell's report of its command's death by a signal becomes the
// command's own result; an exit status above 128 with other text stays.
TEST(ToolAnswer, UnwrapShell) {
    // The rows left unchanged each miss one condition: 139 with other text, 130 with empty
    // standard error, and the right text with a status not above 128.
    const struct {
        const char* name;
        CommandResult given;
        CommandResult expected;
    } cases[] = {
        {"segmentation fault", {"", "Segmentation fault\n", 139}, {"", "", -11}},
        {"core dumped, after the tool's own line", {"out", "oops\nAborted (core dumped)\n", 134},
         {"out", "oops\n", -6}},
        {"killed", {"", "Killed\n", 137}, {"", "", -9}},
        {"an exit status of the tool's own", {"", "bad luck\n", 139}, {"", "bad luck\n", 139}},
        {"no signal text", {"", "", 130}, {"", "", 130}},
        {"ordinary failure", {"", "Segmentation fault\n", 1}, {"", "Segmentation fault\n", 1}},
        {"success", {"fine", "", 0}, {"fine", "", 0}},
    };
    // Comparing whole results also shows that standard output passes through untouched.
    for (const auto& c : cases) EXPECT_EQ(lib::tool_answer::unwrap_shell(c.given), c.expected) << c.name;
}

}  // namespace
