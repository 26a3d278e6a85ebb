/*
 * Checks the parser with fixed texts, good and bad, and then the reader against the running
 * kernel, where only relations between the figures can be expected.
 */
#include "plugins/open-handles/file_handles.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

namespace file_handles = lib::file_handles;

TEST(FileNr, ThreeNumbersSeparatedByTabs) {
    auto nr = file_handles::parse_file_nr("1581\t0\t2465735\n");
    ASSERT_TRUE(nr.ok) << nr.error;
    EXPECT_EQ(nr.value.allocated, 1581u);
    EXPECT_EQ(nr.value.unused, 0u);
    EXPECT_EQ(nr.value.maximum, 2465735u);
    // The largest signed 64-bit value must survive unchanged, and a text without a final newline
    // is accepted too.
    auto big = file_handles::parse_file_nr("2\t1\t9223372036854775807");
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.value.maximum, 9223372036854775807u);
}

TEST(FileNr, AnythingElseIsAnErrorQuotingTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "not three numbers separated by tabs"},
        {"1581 0 2465735", "not three numbers separated by tabs"},
        {"1581\t0", "not three numbers separated by tabs"},
        {"1581\t0\t2465735\t4", "not three numbers separated by tabs"},
        {"1581\tx\t2465735", "\"x\" is no number"},
        {"1581\t0\t", "\"\" is no number"},
        {"-1\t0\t10", "\"-1\" is no number"},
        {"1\t0\t0", "a maximum of 0 handles"},
    };
    // The added second line must neither be parsed nor appear in the message. For the empty case
    // the text starts with the newline, so the quoted line is empty.
    for (const auto& [line, what] : cases) {
        auto nr = file_handles::parse_file_nr(std::string(line) + "\nsecond\tline\there\n");
        EXPECT_FALSE(nr.ok) << line;
        EXPECT_EQ(nr.error, fmt::format("Cannot read the line \"{}\" of /proc/sys/fs/file-nr: {}", line, what));
    }
}

// Needs a Linux /proc; the figures change with the host's load.
TEST(FileNr, LiveSystem) {
    lib::procfs::Source source;
    auto nr = file_handles::read(source);
    ASSERT_TRUE(nr.ok) << nr.error;
    EXPECT_GT(nr.value.allocated, 0u);
    EXPECT_LE(nr.value.allocated, nr.value.maximum);
    // The maximum is the fs.file-max setting.
    EXPECT_EQ(std::to_string(nr.value.maximum) + "\n", harness::read_file("/proc/sys/fs/file-max"));
}

}  // namespace
