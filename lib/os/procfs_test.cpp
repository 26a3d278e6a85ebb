/*
 * Checks the Source's reads and listings and the small text parsers against two kinds of data: the
 * live /proc of the test process itself and directory trees standing for the root. Live checks
 * stay loose, such as a prefix or a minimum size, because the values change from run to run.
 * Checks on the trees compare exact text, errors and counts.
 */
#include "lib/os/procfs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "testing/env.hpp"
#include "testing/run.hpp"

namespace {

namespace procfs = lib::procfs;

const std::string TREE = harness::source_dir() + "/lib/os/fixtures/proc-tree";

TEST(Procfs, ReadsTheLiveSystem) {
    procfs::Source source;
    auto stat = source.read("/proc/stat");
    ASSERT_TRUE(stat.ok) << stat.error;
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(stat.value.rfind("cpu ", 0), 0u);
    // A file larger than the first buffer is read whole.
    auto maps = source.read("/proc/self/smaps");
    ASSERT_TRUE(maps.ok) << maps.error;
    EXPECT_GT(maps.value.size(), 8192u);
    EXPECT_EQ(maps.value.back(), '\n');

    auto pids = source.pids();
    ASSERT_TRUE(pids.ok) << pids.error;
    EXPECT_TRUE(std::is_sorted(pids.value.begin(), pids.value.end()));
    EXPECT_NE(std::find(pids.value.begin(), pids.value.end(), getpid()), pids.value.end());
    // The Source's own /proc descriptor and the one opened for the listing are among the entries,
    // as the directory shows this very process.
    EXPECT_GE(source.count_entries("/proc/self/fd"), 3);
}

TEST(Procfs, FilesThatComeWhole) {
    harness::TempDir dir;
    // 20000 bytes exceed 8192 and 16384, so the buffer has to double twice and the earlier bytes
    // be copied over each time.
    const std::string big(20000, 'x');
    dir.write("proc/big", big);
    dir.write("proc/small", "1 2 3\n");
    procfs::Source source({dir.path()});
    for (const auto pieces : {procfs::Pieces::One, procfs::Pieces::Many}) {
        auto whole = source.read("/proc/big", pieces);
        ASSERT_TRUE(whole.ok) << whole.error;
        // Compared before the small file is read, since that read reuses the buffer `whole` points
        // into.
        EXPECT_EQ(whole.value, big);  // larger than the first buffer
        EXPECT_EQ(source.read("/proc/small", pieces).value, "1 2 3\n");
    }
    // A file of many records comes in pieces; read whole all the same.
    procfs::Source live;
    auto maps = live.read("/proc/self/smaps");
    ASSERT_TRUE(maps.ok) << maps.error;
    EXPECT_GT(maps.value.size(), 8192u);
    auto status = live.read("/proc/self/status", procfs::Pieces::One);
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_NE(status.value.find("\nVmRSS:"), std::string_view::npos);
    EXPECT_EQ(status.value.back(), '\n');
}

TEST(Procfs, FailuresNameTheFile) {
    procfs::Source source({TREE});
    auto missing = source.read("/proc/nothing");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Cannot read " + TREE + "/proc/nothing: No such file or directory");
    std::string_view content;
    // The missing-file failure in its other two forms: a plain errno here, a negative one from
    // count_entries().
    EXPECT_EQ(source.try_read("/proc/42/stat", &content), ENOENT);
    EXPECT_EQ(source.count_entries("/proc/2/fd"), -ENOENT);

    procfs::Source nowhere({"/nonexistent"});
    auto pids = nowhere.pids();
    EXPECT_FALSE(pids.ok);
    EXPECT_EQ(pids.error, "Cannot read /nonexistent/proc: No such file or directory");
}

TEST(Procfs, FixtureTreesOnePerSample) {
    harness::TempDir dir;
    dir.write("a/proc/stat", "first\n");
    dir.write("b/proc/stat", "second\n");
    // Starts as a live Source and is then move-assigned, so the test covers that operator too.
    procfs::Source source;
    {
        harness::EnvGuard env;
        env.set(procfs::TEST_ROOT_VARIABLE, dir.path() + "/a:" + dir.path() + "/b");
        source = procfs::Source::system();
    }

    EXPECT_EQ(source.read("/proc/stat").value, "first\n");
    // Returns at once under fixture trees.
    source.wait(std::chrono::hours(1), "the next sample", [](double, std::string_view) { ADD_FAILURE(); });
    source.next_sample();
    // The first read left a descriptor open on the /proc of tree "a"; this gives "second" because
    // next_sample() closed it.
    EXPECT_EQ(source.read("/proc/stat").value, "second\n");
    source.next_sample();  // the last tree serves every later sample
    EXPECT_EQ(source.read("/proc/stat").value, "second\n");
    EXPECT_EQ(source.root(), dir.path() + "/b");

    // Outside the guard's block the variable is expected to be gone again, which leaves the live
    // system's empty root.
    EXPECT_EQ(procfs::Source::system().root(), "");
}

TEST(Procfs, ListsOnlyProcessDirectories) {
    procfs::Source source({TREE});
    auto pids = source.pids();
    ASSERT_TRUE(pids.ok) << pids.error;
    // Compared without sorting, as the ascending order is part of what pids() promises.
    EXPECT_EQ(pids.value, (std::vector<int>{1, 2, 42, 77}));
    EXPECT_EQ(source.count_entries("/proc/1/fd"), 4);
}

TEST(Procfs, ListsADirectorysEntries) {
    procfs::Source source({TREE});
    auto names = source.entries("/proc/1/fd");
    ASSERT_TRUE(names.ok) << names.error;
    std::sort(names.value.begin(), names.value.end());
    EXPECT_EQ(names.value.size(), 4U);
    EXPECT_TRUE(std::none_of(names.value.begin(), names.value.end(),
                             [](const std::string& n) { return n == "." || n == ".."; }));
    const auto missing = source.entries("/proc/net/bonding");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Cannot read " + std::string(TREE) + "/proc/net/bonding: No such file or directory");
}

TEST(Procfs, NumbersAsTheKernelWritesThem) {
    // The pair around 18446744073709551615 marks the limit: the largest 64-bit value converts, one
    // more gives none instead of wrapping round.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"12 ", std::nullopt},
        {"1.5", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(procfs::to_u64(text), value) << text;
    // A minus sign is accepted by to_i64(), but with no digit after it there is no number.
    EXPECT_EQ(procfs::to_i64("-20"), -20);
    EXPECT_EQ(procfs::to_i64("-"), std::nullopt);
}

TEST(Procfs, SplitsWordsAtBlanksAndTabs) {
    std::vector<std::string_view> words;
    procfs::split_words("  cpu  1 \t2 3  ", words);
    EXPECT_EQ(words, (std::vector<std::string_view>{"cpu", "1", "2", "3"}));
    // The same vector is reused, so leftovers from the call before would show up here.
    procfs::split_words("intr 1 2 3 4", words, 2);
    EXPECT_EQ(words, (std::vector<std::string_view>{"intr", "1"}));
    procfs::split_words(" \t ", words);
    EXPECT_TRUE(words.empty());
}

}  // namespace
