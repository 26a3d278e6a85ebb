/*
 * Checks how a comma-separated --test value becomes a command result, and when that result
 * replaces a real run. Values are split by lib::args::csv and handed to output(), with the files
 * they name kept in a temporary directory. The run cases start /bin/sh, so they need a POSIX
 * system.
 */
#include "lib/io/canned.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "lib/cli/args.hpp"
#include "testing/run.hpp"

namespace {

using lib::shell::CommandResult;
using lib::canned::output;

TEST(CannedOutput, FileContentOrTheTextItself) {
    harness::TempDir dir;
    const std::string out = dir.write("stdout.txt", "line 1\r\nline 2\n");
    const std::string err = dir.write("stderr.txt", "warning\n");
    const std::string empty = dir.write("empty.txt", "");
    // Each value goes through csv() first, which is where the blank second item of "active, ,-15"
    // becomes empty: output() itself returns a text that names no file unchanged. The return code
    // may carry a sign, so +3 gives 3.
    const std::pair<std::string, CommandResult> cases[] = {
        {out + "," + err + ",2", {"line 1\nline 2\n", "warning\n", 2}},
        {out + ",,", {"line 1\nline 2\n", "", 0}},
        {"out.txt,,", {"out.txt", "", 0}},  // no such file: the text itself
        {dir.path() + "/missing.txt,oops,1", {dir.path() + "/missing.txt", "oops", 1}},
        {empty + "," + empty + ",0", {"", "", 0}},
        {"active, ,-15", {"active", "", -15}},
        {dir.path() + ",x,+3", {dir.path(), "x", 3}},  // a directory is no file
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(output(lib::args::csv(value)), expected) << value;
}

TEST(CannedOutput, BadValuesRaise) {
    EXPECT_THROW((void)output({"a", "b"}), std::invalid_argument);
    EXPECT_THROW((void)output({"a", "b", "1", "2"}), std::invalid_argument);
    EXPECT_THROW((void)output({"a", "b", "x"}), std::invalid_argument);
    EXPECT_THROW((void)output({"a", "b", "1.5"}), std::invalid_argument);
    // Too large for a 32-bit int, whose maximum is 2147483647, so it is refused rather than cut
    // down.
    EXPECT_THROW((void)output({"a", "b", "99999999999"}), std::invalid_argument);
    // std::invalid_argument is no std::runtime_error, so this handler also tells the two kinds of
    // failure apart.
    try {
        (void)output({"/proc/self/mem", "", ""});  // exists, cannot be read
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "I/O error \"Input/output error\" while opening or reading /proc/self/mem");
    }
}

// The canned output stands in for the command, which never runs; without it
// the arguments run as given, each exactly one argument.
TEST(CannedOutput, OrTheCommandsOwn) {
    harness::TempDir dir;
    const std::string marker = dir.path() + "/ran";
    // With sh -c the arguments after the script become $0 and $1: the marker to touch and the text
    // to echo. The unexpanded $HOME in the output shows that no other shell read them on the way.
    const std::vector<std::string> touch = {"/bin/sh", "-c", "touch \"$0\"; echo \"$1\"", marker,
                                            "two words; $HOME"};
    auto canned = lib::canned::output_or_run(std::vector<std::string>{"out", "err", "4"}, touch);
    ASSERT_TRUE(canned.ok);
    EXPECT_EQ(canned.value, (CommandResult{"out", "err", 4}));
    EXPECT_FALSE(std::filesystem::exists(marker));

    auto ran = lib::canned::output_or_run(std::nullopt, touch);
    ASSERT_TRUE(ran.ok) << ran.error;
    EXPECT_EQ(ran.value, (CommandResult{"two words; $HOME\n", "", 0}));
    EXPECT_TRUE(std::filesystem::exists(marker));

    auto missing = lib::canned::output_or_run(std::nullopt, {dir.path() + "/no-such-tool", "a b"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "OS Error \"2 No such file or directory\" calling command \"" +
                                 dir.path() + "/no-such-tool a b\"");
}

}  // namespace
