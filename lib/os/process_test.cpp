/*
 * Covers the parsers of the per-process files on literal text, then the walk that joins them. The
 * walk runs on a checked-in tree whose processes are deliberately incomplete, on a temporary tree
 * with a broken stat file, and on the host. The same tree is walked with different fields, and the
 * number of processes found changes with them, because a process counts as ended only when a file
 * that the walk asks for is gone. On the host the test process looks itself up, since it can
 * compare its own figures with system calls.
 */
#include "lib/os/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

namespace process = lib::process;

// The path starts from the source directory, so the tests do not depend on the directory they are
// started in.
const std::string TREE = harness::source_dir() + "/lib/os/fixtures/proc-tree";

TEST(PidStat, NamesWithBlanksAndParentheses) {
    // The numbers are the same in each case, so only the name varies and a misplaced parenthesis
    // would shift every field checked below. The first line carries one field beyond rss and a
    // line break, and the others stop at rss; both forms are complete.
    const std::pair<const char*, const char*> cases[] = {
        {"7 (bash) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10 0\n", "bash"},
        {"7 (tmux: server (1)) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "tmux: server (1)"},
        {"7 (a) b) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "a) b"},
        {"7 () S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", ""},
        {"7 (x\ny) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "x\ny"},
    };
    for (const auto& [text, name] : cases) {
        auto s = process::parse_pid_stat(text);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.value.name, name);
        EXPECT_EQ(s.value.pid, 7);
        EXPECT_EQ(s.value.state, 'S');
        EXPECT_EQ(s.value.ppid, 1);
        EXPECT_EQ(s.value.utime, 12u);
        EXPECT_EQ(s.value.stime, 34u);
        EXPECT_EQ(s.value.threads, 1);
        EXPECT_EQ(s.value.starttime, 99u);
        EXPECT_EQ(s.value.vsize, 4096u);
        EXPECT_EQ(s.value.rss, 10);
    }
}

TEST(PidStat, MalformedLinesAreErrorsQuotingThem) {
    // The third case never closes its parenthesis, and the fifth ends one field before rss. "1x"
    // must be refused as a whole rather than read as 1. No text ends in a blank or line break,
    // because the parser strips those before it quotes the line, and the comparison below expects
    // the text unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no name in parentheses"},
        {"7 bash S 1", "no name in parentheses"},
        {"7 (bash S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "no name in parentheses"},
        {"x (bash) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "no process id before the name"},
        {"7 (bash) S 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096", "fewer fields than the kernel writes"},
        {"7 (bash) S 1 7 7 0 -1 0 0 0 0 0 1x 34 0 0 20 0 1 0 99 4096 10", "a field is no number"},
        {"7 (bash) S -1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "a field is no number"},
        {"7 (bash) SS 1 7 7 0 -1 0 0 0 0 0 12 34 0 0 20 0 1 0 99 4096 10", "\"SS\" is no state"},
    };
    for (const auto& [text, what] : cases) {
        auto s = process::parse_pid_stat(text);
        EXPECT_FALSE(s.ok) << text;
        EXPECT_EQ(s.error, fmt::format("Cannot read the process stat line \"{}\": {}", text, what));
    }
}

TEST(PidStatus, UserAndSwap) {
    // 1000 is the first of the four ids, and 128 kB is 128 * 1024 = 131072 bytes.
    auto s = process::parse_pid_status("Name:\tx\nUid:\t1000\t1001\t1001\t1001\nVmSwap:\t     128 kB\n");
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.swap_bytes, 131072u);
    // A kernel thread has no VmSwap line; unreadable values stay absent.
    auto k = process::parse_pid_status("Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
    EXPECT_EQ(k.uid, 0u);
    EXPECT_FALSE(k.swap_bytes);
    EXPECT_EQ(s.name, "x");
    EXPECT_EQ(process::parse_pid_status("Name:\t tmux: server (1) \t\nUid:\t0\n").name, "tmux: server (1)");
    // Each line fails in its own way: no number, a unit other than kB, and a key that only begins
    // like VmSwap.
    auto bad = process::parse_pid_status("Uid:\tx\nVmSwap:\t12 MB\nVmSwapped:\t1 kB\n");
    EXPECT_FALSE(bad.name);
    EXPECT_FALSE(bad.uid);
    EXPECT_FALSE(bad.swap_bytes);
}

TEST(PidIo, BytesReadAndWritten) {
    // cancelled_write_bytes contains a wanted key but does not begin with it, so the 5 must not
    // replace 8192.
    auto io = process::parse_pid_io("rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 5\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->read_bytes, 4096u);
    EXPECT_EQ(io->write_bytes, 8192u);
    // One good counter is not enough: the result is none if the other is missing or malformed.
    EXPECT_FALSE(process::parse_pid_io("read_bytes: 1\n"));
    EXPECT_FALSE(process::parse_pid_io("read_bytes: x\nwrite_bytes: 1\n"));
}

TEST(ProcessWalk, FixtureTree) {
    lib::procfs::Source source({TREE});
    auto walked = process::walk(source);
    ASSERT_TRUE(walked.ok) << walked.error;
    const auto& p = walked.value;
    // pid 42 ended after /proc was listed: its directory has no stat file.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].pid, 1);
    EXPECT_EQ(p[0].name, "systemd");
    // The times are the file's ticks divided by the host's tick rate, so these values hold only at
    // the rate the fixture was written for. The memory check below avoids this by using the host's
    // page size.
    EXPECT_DOUBLE_EQ(p[0].user_seconds, 1.5);
    EXPECT_DOUBLE_EQ(p[0].system_seconds, 2.5);
    EXPECT_EQ(p[0].rss_bytes, 3000u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_FALSE(p[0].uid);  // not asked for
    EXPECT_EQ(p[1].name, "kthreadd");
    EXPECT_EQ(p[2].pid, 77);
    EXPECT_EQ(p[2].name, "tmux: server (1)");
    EXPECT_EQ(p[2].state, 'R');
    EXPECT_EQ(p[2].ppid, 1);
    EXPECT_DOUBLE_EQ(p[2].user_seconds, 60.0);
    EXPECT_DOUBLE_EQ(p[2].system_seconds, 12.0);
}

TEST(Cmdline, WordsSeparatedByNulBytes) {
    // The explicit lengths are needed because a string built from a plain literal would end at the
    // first NUL. The first literal is split in two so that "\0" and "60" are not read together as
    // the octal escape "\060".
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {std::string("/bin/sleep\0" "60\0", 13), {"/bin/sleep", "60"}},
        // An empty word stays; a rewritten command line may lack the last NUL.
        {std::string("a\0\0b", 4), {"a", "", "b"}},
        {"postgres: checkpointer ", {"postgres: checkpointer "}},
        {"", {}},  // kernel threads and zombies
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(process::parse_cmdline(text), words) << text;
}

TEST(StatusWord, KernelStateLetters) {
    // The stat file tells letters apart by case: "T" and "t" are different states, while "X" and
    // "x" share one word. A letter outside the table gives "?", and so does the "?" that a Process
    // holds before its state is read.
    const std::pair<char, const char*> cases[] = {
        {'R', "running"}, {'S', "sleeping"},     {'D', "disk-sleep"}, {'T', "stopped"},
        {'t', "tracing-stop"}, {'Z', "zombie"},  {'X', "dead"},       {'x', "dead"},
        {'I', "idle"},    {'P', "parked"},       {'W', "waking"},     {'K', "wake-kill"},
        {'?', "?"},       {'Q', "?"},
    };
    for (const auto& [letter, word] : cases) EXPECT_EQ(process::status_word(letter), word) << letter;
}

TEST(ProcessWalk, CommandLinesAndStartTimes) {
    lib::procfs::Source source({TREE});
    auto walked = process::walk(source, process::Cmdline);
    ASSERT_TRUE(walked.ok) << walked.error;
    const auto& p = walked.value;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].cmdline, (std::vector<std::string>{"/sbin/init", "splash"}));
    // An unset optional would not equal an empty vector, so this also proves that the file was
    // read and found empty.
    EXPECT_EQ(p[1].cmdline, std::vector<std::string>{});
    // Words are split at NUL bytes only, so the blank in "work space" does not divide it.
    EXPECT_EQ(p[2].cmdline, (std::vector<std::string>{"tmux", "new-session", "-s", "work space"}));
    EXPECT_FALSE(process::walk(source).value[0].cmdline);  // not asked for

    // Whole seconds after boot, the fraction of a second cut off.
    process::Process started;
    // One tick more than 90 seconds: at 100 ticks a second, 9001 / 100 is cut to 90, which is
    // added to the boot time. Taking the rate from the host keeps the check valid at other rates.
    started.start_ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)) * 90 + 1;
    EXPECT_EQ(process::start_time(started, 1700000000), 1700000090u);
}

TEST(ProcessWalk, FiguresAskedFor) {
    lib::procfs::Source source({TREE});
    auto walked = process::walk(source, process::Status | process::Io | process::Fds);
    ASSERT_TRUE(walked.ok) << walked.error;
    const auto& p = walked.value;
    // pid 2's fd directory is gone: it ended between its stat and its descriptors.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].uid, 0u);
    EXPECT_EQ(p[0].swap_bytes, 131072u);
    EXPECT_EQ(p[0].read_bytes, 4096u);
    EXPECT_EQ(p[0].write_bytes, 8192u);
    EXPECT_EQ(p[0].open_fds, 4);
    EXPECT_EQ(p[1].pid, 77);
    EXPECT_EQ(p[1].uid, 1000u);
    // A swap figure of 0 that was read is different from an unset one, and comparing with 0u would
    // fail if the line had been missing.
    EXPECT_EQ(p[1].swap_bytes, 0u);
    EXPECT_FALSE(p[1].read_bytes);  // an io file it could not read whole
    EXPECT_EQ(p[1].open_fds, 1);
}

TEST(ProcessWalk, StatusFilesAlone) {
    lib::procfs::Source source({TREE});
    auto walked = process::walk(source, process::StatusOnly);
    ASSERT_TRUE(walked.ok) << walked.error;
    const auto& p = walked.value;
    // Every process with a status file, pid 42 too, whose stat file is gone;
    // the figures of the stat file stay unread.
    ASSERT_EQ(p.size(), 4u);
    const std::pair<int, const char*> names[] = {{1, "systemd"}, {2, "kthreadd"}, {42, "gone"}, {77, "tmux: server (1)"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i].pid, names[i].first);
        EXPECT_EQ(p[i].name, names[i].second);
        // The size of 0 and the state "?" are the defaults of Process, left in place because no
        // stat file was read.
        EXPECT_EQ(p[i].rss_bytes, 0u);
        EXPECT_EQ(p[i].state, '?');
    }
    EXPECT_EQ(p[0].swap_bytes, 131072u);
    EXPECT_FALSE(p[1].swap_bytes);  // a kernel thread
    EXPECT_EQ(p[3].uid, 1000u);
    EXPECT_EQ(p[3].swap_bytes, 0u);
}

TEST(ProcessWalk, MalformedStatIsAnError) {
    harness::TempDir dir;
    // Process 5 is well formed, so the error shows that one bad stat file fails the whole walk
    // instead of returning the processes read before it.
    dir.write("proc/5/stat", "5 (ok) S 1 5 5 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 9 4096 1\n");
    dir.write("proc/6/stat", "6 broken\n");
    lib::procfs::Source source({dir.path()});
    EXPECT_EQ(process::walk(source).error,
              "Cannot read the process stat line \"6 broken\": no name in parentheses");
}

TEST(ProcessWalk, LiveSystem) {
    lib::procfs::Source source;
    auto walked = process::walk(source, process::Status | process::Io | process::Fds);
    ASSERT_TRUE(walked.ok) << walked.error;
    // Only the test's own process has figures that are known in advance and files it can expect to
    // read, the io file included.
    const auto self = std::find_if(walked.value.begin(), walked.value.end(),
                                   [](const process::Process& p) { return p.pid == getpid(); });
    ASSERT_NE(self, walked.value.end());
    // The kernel keeps at most 15 bytes of a name, which the cut imitates. The test program must
    // be called lib_tests for this to hold.
    EXPECT_EQ(self->name, std::string("lib_tests").substr(0, 15));
    EXPECT_EQ(self->ppid, getppid());
    EXPECT_EQ(self->uid, getuid());
    EXPECT_GT(self->rss_bytes, 0u);
    // Standard input, output and error account for at least three open descriptors.
    EXPECT_GE(self->open_fds, 3);
    EXPECT_TRUE(self->read_bytes);
    EXPECT_GE(self->user_seconds + self->system_seconds, 0.0);
    // The walk does no sorting itself, so this checks the order in which the Source hands out the
    // pids.
    EXPECT_TRUE(std::is_sorted(walked.value.begin(), walked.value.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

}  // namespace
