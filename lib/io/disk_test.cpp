/*
 * Tests the file helpers against real files, links, a FIFO and devices, comparing results and
 * whole error texts. Each test builds its own temporary directory, and what the writers produce is
 * read back with harness::read_file, so a fault in the reader under test cannot hide one in a
 * writer. The tests of the temporary-directory lookup change the environment and the working
 * directory of the whole process, so the order of their steps matters. One of them forks a child
 * without root rights, because root may write even where a directory's mode forbids it.
 */
#include "lib/io/disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/env.hpp"
#include "testing/run.hpp"

namespace {

using namespace lib::disk;

TEST(ReadFile, WholeContentWithLineEndsAsNewlines) {
    harness::TempDir dir;
    // A "\r\n" pair becomes one newline and a lone "\r" another, so "mixed\r\r\n" ends in two. The
    // bytes \xff\xfe are not UTF-8 and must come back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain\nlines\n", "plain\nlines\n"},
        {"dos\r\nold mac\rmixed\r\r\n", "dos\nold mac\nmixed\n\n"},
        {"no end", "no end"},
        {"bytes \xff\xfe caf\xc3\xa9\n", "bytes \xff\xfe caf\xc3\xa9\n"},
        {std::string(200000, 'x'), std::string(200000, 'x')},
    };
    for (const auto& [content, expected] : cases) {
        auto r = read_file(dir.write("f", content));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, expected);
    }
    // Files that stat reports as empty are read to their end.
    auto status = read_file("/proc/self/status");
    // The kernel reports size 0 for this file, so a reader that trusted the size from stat would
    // return nothing.
    ASSERT_TRUE(status.ok);
    EXPECT_NE(status.value.find("\nPid:"), std::string::npos);
}

TEST(ReadFile, ErrorTexts) {
    harness::TempDir dir;
    const std::string missing = dir.path() + "/missing.txt";
    EXPECT_EQ(read_file(missing).error,
              "I/O error \"No such file or directory\" while opening or reading " + missing);
    // A directory gets the system's own description here, not the "Not a regular file" that a FIFO
    // or a device gets.
    EXPECT_EQ(read_file(dir.path()).error, "I/O error \"Is a directory\" while opening or reading " + dir.path());
    EXPECT_EQ(read_file(dir.path() + "/missing/x").error,
              "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/missing/x");
    using namespace std::string_literals;
    // A NUL byte in the name shows visibly, as every control character does.
    EXPECT_EQ(read_file("a\0b"s).error, "Unknown error opening or reading a\\x00b");
    // The newline comes out as a backslash and an "n", so a file name cannot start a line of its
    // own in the message.
    EXPECT_EQ(read_file("/x\nFORGED").error,
              "I/O error \"No such file or directory\" while opening or reading /x\\nFORGED");
    EXPECT_FALSE(read_file(missing).ok);
}

// A FIFO would wait for a writer and a device would never end: both are
// refused at once, as is a file beyond the bound, whatever name leads there.
TEST(ReadFile, OnlyRegularFilesUpToTheBound) {
    harness::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.path() + "/zero";
    // The link leads to a device, so the type check has to look at the target and not at the link.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string at_bound = dir.path() + "/at-bound", beyond = dir.path() + "/beyond";
    // truncate() extends the empty files to 16 MiB and to one byte more without writing data; the
    // pair pins the bound as inclusive.
    ASSERT_EQ(::truncate(dir.write("at-bound", "").c_str(), MAX_READ_BYTES), 0);
    ASSERT_EQ(::truncate(dir.write("beyond", "").c_str(), MAX_READ_BYTES + 1), 0);
    const std::pair<std::string, std::string> refused[] = {
        {fifo, "Not a regular file"},
        {zero, "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {beyond, "File larger than 16 MiB"},
    };
    for (const auto& [path, description] : refused)
        EXPECT_EQ(read_file(path).error, "I/O error \"" + description + "\" while opening or reading " + path);
    EXPECT_EQ(read_file(at_bound).value.size(), MAX_READ_BYTES);
    // Five bytes against a bound of four fail, and the text names the caller's bound instead of 16
    // MiB.
    EXPECT_EQ(read_bytes(dir.write("small", "12345"), 4).error, "File larger than 4 bytes");
    // Three bytes against a bound of three pass, and "\r\n" stays as stored, which read_file()
    // would turn into "\n".
    EXPECT_EQ(read_bytes(dir.write("small", "1\r\n"), 3).value, "1\r\n");
}

TEST(WriteFile, ReplacesOrAppends) {
    harness::TempDir dir;
    const std::string path = dir.path() + "/out.txt";
    ASSERT_TRUE(write_file(path, "first\n").ok);
    ASSERT_TRUE(write_file(path, "second\n", true).ok);
    EXPECT_EQ(harness::read_file(path), "first\nsecond\n");
    ASSERT_TRUE(write_file(path, "new").ok);
    EXPECT_EQ(harness::read_file(path), "new");
    // Empty content still empties the file, so "new" must not survive.
    ASSERT_TRUE(write_file(path, "").ok);
    EXPECT_EQ(harness::read_file(path), "");
    // Append mode also has to create a file that does not exist yet.
    ASSERT_TRUE(write_file(dir.path() + "/appended", "a", true).ok);
    EXPECT_EQ(harness::read_file(dir.path() + "/appended"), "a");
}

TEST(ReplaceFile, SwapsInAWholeNewFile) {
    harness::TempDir dir;
    const std::string path = dir.path() + "/copy.csv";
    const std::string target = dir.write("target", "keep");
    // The name starts as a link to a file holding "keep"; writing through the link would change
    // that file.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(replace_file(path, "old").ok);
    EXPECT_EQ(harness::read_file(target), "keep") << "a link at the name is replaced, not followed";

    // Opened before the second replacement, this stream stays bound to the old file, which lives
    // on without a name until it is closed.
    FILE* reader = fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(replace_file(path, "new content").ok);
    char buffer[32] = {};
    // One byte less than the buffer is read, so the zero-filled buffer stays terminated for the
    // string comparison below.
    EXPECT_EQ(fread(buffer, 1, sizeof buffer - 1, reader), 3U);
    EXPECT_STREQ(buffer, "old") << "a reader that opened the old file reads it whole";
    fclose(reader);
    EXPECT_EQ(harness::read_file(path), "new content");

    struct stat st{};
    // lstat() does not follow links, so a regular file here proves that the link itself is gone.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const std::string bad = dir.path() + "/missing/out.txt";
    EXPECT_EQ(replace_file(bad, "x").error, "I/O error \"No such file or directory\" while writing " + bad);
    EXPECT_EQ(harness::read_file(path), "new content");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"copy.csv", "target"})) << "no temporary file stays";
}

TEST(WriteFile, ErrorTexts) {
    harness::TempDir dir;
    const std::string bad = dir.path() + "/missing/out.txt";
    EXPECT_EQ(write_file(bad, "x").error, "I/O error \"No such file or directory\" while writing " + bad);
    EXPECT_EQ(write_file(dir.path(), "x").error, "I/O error \"Is a directory\" while writing " + dir.path());
    // Opening /dev/full succeeds and only the writing fails, so this covers an error that comes
    // after the open.
    EXPECT_EQ(write_file("/dev/full", "x").error, "I/O error \"No space left on device\" while writing /dev/full");
    using namespace std::string_literals;
    EXPECT_EQ(write_file("a\0b"s, "x").error, "Unknown error writing a\\x00b, or content is not a string");
    EXPECT_EQ(write_file("/no/such/x\nFORGED", "x").error,
              "I/O error \"No such file or directory\" while writing /no/such/x\\nFORGED");
}

TEST(GrepFile, FirstGroupOfTheFirstMatch) {
    harness::TempDir dir;
    const std::string path = dir.write("v", "main foo\nversion 1.2.3\nversion 4.5.6\n");
    // The last case matches while its optional group takes no part; that gives an empty string,
    // not an error. The "(?s)" case needs the flag for "." to match the newline between "foo" and
    // "version".
    const std::pair<const char*, const char*> cases[] = {
        {"n (.*)", "foo"},  // anywhere, not anchored: "main foo" comes first
        {"version (.*)", "1.2.3"},
        {"(?m)^version (\\d+)\\.", "1"},
        {"(?s)foo(.)version", "\n"},
        {"version (x)?", ""},
    };
    for (const auto& [regex, group] : cases) {
        auto r = grep_file(path, regex);
        ASSERT_TRUE(r.ok) << regex;
        EXPECT_EQ(r.value, group) << regex;
    }
    // The match may begin inside a word: the "n " that ends "version " is enough, and the group
    // takes the rest.
    EXPECT_EQ(grep_file(dir.write("w", "version 1.2.3"), "n (.*)").value, "1.2.3");
    EXPECT_THROW((void)grep_file(path, "release (.*)"), std::runtime_error);
    EXPECT_THROW((void)grep_file(path, "(unclosed"), std::invalid_argument);
    EXPECT_EQ(grep_file(dir.path() + "/none", "(.*)").error,
              "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/none");
}

TEST(ReadEnv, ShellRcFile) {
    harness::TempDir dir;
    const std::string path = dir.write("openrc",
                                       "#!/bin/sh\n"
                                       "# OS_COMMENT=ignored\n"
                                       "export OS_PROJECT_NAME=\"demo\"\r\n"
                                       "  OS_REGION_NAME='a=b'  \n"
                                       "export OS_PASSWORD\n"
                                       "unset OS_TOKEN\n"
                                       "OS_PROJECT_NAME=later\n"
                                       "export  OS_SPACED = x \n"
                                       "echo \"run with x=1\"\n"
                                       "\n");
    auto r = read_env(path);
    ASSERT_TRUE(r.ok) << r.error;
    // Only the first "=" splits, so 'a=b' keeps its second one. Stripping works on the whole line
    // alone: "export  OS_SPACED = x " loses its last blank and one "export ", which leaves the
    // name " OS_SPACED " and the value " x".
    const std::map<std::string, std::string> expected = {
        {"OS_PROJECT_NAME", "later"},
        {"OS_REGION_NAME", "a=b"},
        {" OS_SPACED ", " x"},
        {"echo \"run with x", "1"},  // quotes go only from the value
    };
    EXPECT_EQ(r.value, expected);

    // With ":" as the delimiter the blank after it stays in the value, and "export " is still
    // taken out of the name.
    auto colon = read_env(dir.write("c", "user: 'admin'\nexport host: h\n"), ":");
    EXPECT_EQ(colon.value, (std::map<std::string, std::string>{{"user", " admin"}, {"host", " h"}}));
    EXPECT_EQ(read_env(dir.path() + "/none").error,
              "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/none");
}

TEST(FileExists, EmptyFilesCountAsMissingUnlessAllowed) {
    harness::TempDir dir;
    const std::string empty = dir.write("empty", "");
    const std::string full = dir.write("full", "x");
    EXPECT_FALSE(file_exists(dir.path() + "/none"));
    // allow_empty only changes how empty files count; a missing path stays missing.
    EXPECT_FALSE(file_exists(dir.path() + "/none", true));
    EXPECT_FALSE(file_exists(empty));
    EXPECT_TRUE(file_exists(empty, true));
    EXPECT_TRUE(file_exists(full));
    EXPECT_TRUE(file_exists(dir.path()));
}

using harness::EnvGuard;

TEST(GetTmpdir, FirstUsableInOrder) {
    harness::TempDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    const std::string file = dir.write("plain-file", "x");
    EnvGuard env;

    env.set("TMPDIR", a);
    env.set("TEMP", b);
    env.set("TMP", b);
    // The uncached lookup is called here, since get_tmpdir() would keep its first answer through
    // all the changes below.
    EXPECT_EQ(detail::find_tmpdir(), a);

    env.set("TMPDIR", dir.path() + "/missing");  // missing, then a file, then good
    env.set("TEMP", file);
    EXPECT_EQ(detail::find_tmpdir(), b);

    env.set("TMPDIR", "");  // empty counts as unset
    // The path is normalized: "a/./../a//" steps out of a and back in, and the trailing slashes
    // go.
    env.set("TEMP", a + "/./../a//");
    EXPECT_EQ(detail::find_tmpdir(), a);

    env.set("TMPDIR", std::nullopt);
    env.set("TEMP", std::nullopt);
    env.set("TMP", std::nullopt);
    // With all three variables unset the fixed list decides, so this needs a /tmp that the test
    // process can write to.
    EXPECT_EQ(detail::find_tmpdir(), "/tmp");

    // A relative name is taken from the working directory.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked; a failed check then cannot leave it changed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    env.set("TMPDIR", "b/");
    std::string relative = detail::find_tmpdir();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(relative, b);

    env.set("TMPDIR", a);
    // This has to be the first get_tmpdir() call in the process, because an earlier one would have
    // fixed another directory.
    EXPECT_EQ(get_tmpdir(), a);
    env.set("TMPDIR", b);
    EXPECT_EQ(get_tmpdir(), a);  // looked up once per run
}

// Runs find_tmpdir in a child process that is not root (when we are), so
// that directory permissions count.
std::string find_tmpdir_unprivileged() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group has to go first: after setuid() the process no longer has the right to change
        // it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        std::string dir = detail::find_tmpdir();
        if (write(fds[1], dir.data(), dir.size()) < 0) _exit(1);
        // _exit() ends the child without running the exit handlers or flushing the stdio buffers
        // it copied from the test process.
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // the end of the data.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The failure text is no absolute path, so it cannot equal the expected directory and the
    // caller's check fails visibly.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(GetTmpdir, SkipsDirectoriesWithoutWriteAccess) {
    harness::TempDir dir;
    // The child may run as another user, who needs search permission here to reach the two
    // directories inside.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.path() + "/locked", open = dir.path() + "/open";
    // Mode 0555 denies writing to the owner too, so the test also holds when it is not run as
    // root.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir() applies the umask, for example 0777 becomes 0755 under 022, so the mode is set again
    // for the other user.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EnvGuard env;
    env.set("TMPDIR", locked);
    env.set("TEMP", open);
    env.set("TMP", std::nullopt);
    EXPECT_EQ(find_tmpdir_unprivileged(), open);
}

// A udevadm stand-in: answers "info --query=property --name DEVICE" from a
// small table and logs every call.
}  // namespace
