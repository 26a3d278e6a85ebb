/*
 * Checks the disk helpers against real files, a real environment and a replaced udevadm: reading,
 * writing and searching files, parsing variable files, choosing a temporary directory and pairing
 * mounts with device names. The tests build their fixtures below a harness::TempDir, apart from a
 * few that read the host's own /proc or /dev, and they compare exact error texts as well as
 * values. Environment changes go through an EnvGuard. The process-wide state to watch is the
 * working directory, which one test changes and puts back, and the answer that get_tmpdir
 * remembers after its first call.
 */
#include "lib/disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/env.hpp"
#include "testing/run.hpp"

namespace {

using namespace lib::disk;

TEST(ReadFile, WholeContentWithLineEndsAsNewlines) {
    harness::TempDir dir;
    // Pairs of file content and expected value. In "mixed\r\r\n" the first \r stands alone and the
    // second belongs to \r\n, so two newlines come out, not one or three. Bytes that are not valid
    // UTF-8 must pass unchanged, and the 200000 characters are there to catch a reader that stops
    // after one small buffer.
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
    ASSERT_TRUE(status.ok);
    // The newline in front ties the match to the start of a line; "PPid:" and "TracerPid:" in the
    // same file would satisfy a plain "Pid:".
    EXPECT_NE(status.value.find("\nPid:"), std::string::npos);
}

TEST(ReadFile, ErrorTexts) {
    harness::TempDir dir;
    const std::string missing = dir.path() + "/missing.txt";
    EXPECT_EQ(read_file(missing).error,
              "I/O error \"No such file or directory\" while opening or reading " + missing);
    // Linux lets a directory be opened for reading and fails at the read itself, so this reaches a
    // different step than the missing file does.
    EXPECT_EQ(read_file(dir.path()).error, "I/O error \"Is a directory\" while opening or reading " + dir.path());
    EXPECT_EQ(read_file(dir.path() + "/missing/x").error,
              "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/missing/x");
    using namespace std::string_literals;
    // The s suffix keeps all three characters, while a plain literal would end at the NUL. System
    // calls take NUL-terminated paths, so such a name cannot be handed on whole, and the text
    // expected here carries no system reason.
    EXPECT_EQ(read_file("a\0b"s).error, "Unknown error opening or reading a\0b"s);
    EXPECT_FALSE(read_file(missing).ok);
}

TEST(WriteFile, ReplacesOrAppends) {
    harness::TempDir dir;
    const std::string path = dir.path() + "/out.txt";
    ASSERT_TRUE(write_file(path, "first\n").ok);
    ASSERT_TRUE(write_file(path, "second\n", true).ok);
    EXPECT_EQ(harness::read_file(path), "first\nsecond\n");
    // "new" is shorter than what the file holds, so a write that failed to truncate would leave
    // old text behind it.
    ASSERT_TRUE(write_file(path, "new").ok);
    EXPECT_EQ(harness::read_file(path), "new");
    // Empty content is still a write: it must cut the file to nothing instead of being skipped.
    ASSERT_TRUE(write_file(path, "").ok);
    EXPECT_EQ(harness::read_file(path), "");
    // Appending to a file that does not exist creates it.
    ASSERT_TRUE(write_file(dir.path() + "/appended", "a", true).ok);
    EXPECT_EQ(harness::read_file(dir.path() + "/appended"), "a");
}

TEST(WriteFile, ErrorTexts) {
    harness::TempDir dir;
    const std::string bad = dir.path() + "/missing/out.txt";
    EXPECT_EQ(write_file(bad, "x").error, "I/O error \"No such file or directory\" while writing " + bad);
    EXPECT_EQ(write_file(dir.path(), "x").error, "I/O error \"Is a directory\" while writing " + dir.path());
    // /dev/full can be opened but refuses data with ENOSPC, which covers a failure that comes
    // after a successful open.
    EXPECT_EQ(write_file("/dev/full", "x").error, "I/O error \"No space left on device\" while writing /dev/full");
    using namespace std::string_literals;
    EXPECT_EQ(write_file("a\0b"s, "x").error, "Unknown error writing a\0b, or content is not a string"s);
}

TEST(GrepFile, FirstGroupOfTheFirstMatch) {
    harness::TempDir dir;
    const std::string path = dir.write("v", "main foo\nversion 1.2.3\nversion 4.5.6\n");
    // The flags change what matches: (?m) lets ^ match after a newline, and (?s) lets the dot take
    // the newline between "foo" and "version". In the last case the optional group takes no part
    // in the match, and that counts as success with an empty value, not as no match.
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
    // Without the "main foo" line the same pattern finds its "n " at the end of "version ", hence
    // the version number.
    EXPECT_EQ(grep_file(dir.write("w", "version 1.2.3"), "n (.*)").value, "1.2.3");
    // Three kinds of failure are kept apart: no match throws runtime_error, a malformed pattern
    // throws invalid_argument, and an unreadable file comes back as an error in the result.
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
    // Lines without "=" (the bare export and the unset) and the comment line leave no entry, and
    // the later OS_PROJECT_NAME replaces the first. The split is at the first "=", so "a=b"
    // survives. Blanks are cut at the ends of the line but not around the "=": after "export " is
    // taken off, " OS_SPACED " stays the key and " x" the value.
    const std::map<std::string, std::string> expected = {
        {"OS_PROJECT_NAME", "later"},
        {"OS_REGION_NAME", "a=b"},
        {" OS_SPACED ", " x"},
        {"echo \"run with x", "1"},  // quotes go only from the value
    };
    EXPECT_EQ(r.value, expected);

    // With ":" as the delimiter the blank after it stays in the value, and the quotes behind that
    // blank are still removed.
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
    EXPECT_FALSE(file_exists(dir.path() + "/none", true));
    EXPECT_FALSE(file_exists(empty));
    EXPECT_TRUE(file_exists(empty, true));
    EXPECT_TRUE(file_exists(full));
    // A directory counts as existing even without the flag that admits empty files.
    EXPECT_TRUE(file_exists(dir.path()));
}

using harness::EnvGuard;

// Shows the order TMPDIR, TEMP, TMP, then /tmp. find_tmpdir reads the environment anew on each
// call, which is what lets one test go through several settings.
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
    EXPECT_EQ(detail::find_tmpdir(), a);

    env.set("TMPDIR", dir.path() + "/missing");  // missing, then a file, then good
    env.set("TEMP", file);
    EXPECT_EQ(detail::find_tmpdir(), b);

    env.set("TMPDIR", "");  // empty counts as unset
    // The path comes back normalised: "." and ".." are resolved and the trailing slashes dropped,
    // so the result equals a itself.
    env.set("TEMP", a + "/./../a//");
    EXPECT_EQ(detail::find_tmpdir(), a);

    env.set("TMPDIR", std::nullopt);
    env.set("TEMP", std::nullopt);
    env.set("TMP", std::nullopt);
    EXPECT_EQ(detail::find_tmpdir(), "/tmp");

    // A relative name is taken from the working directory.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the result is compared. Otherwise a failed check or a later test would run inside a
    // directory that is about to be removed.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    env.set("TMPDIR", "b/");
    std::string relative = detail::find_tmpdir();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(relative, b);

    env.set("TMPDIR", a);
    // This has to be the first get_tmpdir call in the process. An earlier one would have fixed a
    // different directory, and both checks below would fail.
    EXPECT_EQ(get_tmpdir(), a);
    env.set("TMPDIR", b);
    EXPECT_EQ(get_tmpdir(), a);  // looked up once per run
}

// Runs find_tmpdir in a child process that is not root (when we are), so
// that directory permissions count.
std::string find_tmpdir_unprivileged() {
    // The child works on its own copy of memory after the fork, so its answer has to travel back
    // through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Root passes directory permission checks regardless of the mode bits. The group is
        // changed first because the process loses the right to change it once the user ID has been
        // dropped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        std::string dir = detail::find_tmpdir();
        if (write(fds[1], dir.data(), dir.size()) < 0) _exit(1);
        // _exit ends the child without running exit handlers or destructors, so it cannot carry on
        // with the test run or remove the parent's TempDir.
        _exit(0);
    }
    // The parent must close its write end before reading: as long as one is open, read never
    // reports the end of the data and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting for the child, so a child blocked on a full pipe cannot
    // leave both sides waiting for each other.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(GetTmpdir, SkipsDirectoriesWithoutWriteAccess) {
    harness::TempDir dir;
    // The child may run as another user and has to pass through this directory to reach the two
    // below it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.path() + "/locked", open = dir.path() + "/open";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir reduces its mode by the umask, for example 0777 to 0755 under 022; chmod sets the full
    // mode.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EnvGuard env;
    env.set("TMPDIR", locked);
    env.set("TEMP", open);
    env.set("TMP", std::nullopt);
    EXPECT_EQ(find_tmpdir_unprivileged(), open);
}

// A udevadm stand-in: answers "info --query=property --name DEVICE" from a
// small table and logs every call.
constexpr const char* FAKE_UDEVADM = R"(#!/bin/sh
printf '%s|' "$@" >> "$(dirname "$0")/calls"
echo >> "$(dirname "$0")/calls"
[ "$1 $2 $3" = "info --query=property --name" ] || exit 9
case "$4" in
  /dev/mapper/vg-root) printf 'DEVPATH=/devices/virtual/block/dm-0\nDEVNAME=/dev/dm-0\nDM_NAME=vg-root\n' ;;
  /dev/dm-0) printf 'DEVNAME=/dev/dm-0\nDM_NAME=vg-root\n' ;;
  /dev/dm-1) printf 'DEVNAME=/dev/dm-1\nDM_NAME=vg-home=x\n' ;;
  /dev/mapper/gone*) echo "Unknown device" >&2; exit 1 ;;
  *) printf 'DEVNAME=%s\nDEVTYPE=partition\n' "$4" ;;
esac
)";

// Mounts in the format of /proc/mounts, chosen for their odd cases: a device mounted twice, one
// volume under both its mapper and its dm name, mapper names the fake does not know, a line with
// no mount point and an indented line. The raw string keeps \040, the kernel's way of writing a
// blank, as four characters. ${IFS} takes the place of a blank in the touch command, as a real one
// would end the device field.
constexpr const char* MOUNTS = R"(sysfs /sys sysfs rw,nosuid 0 0
/dev/sda1 / ext4 rw,relatime 0 0
tmpfs /run tmpfs rw 0 0
/dev/mapper/vg-root /srv xfs rw 0 0
/dev/sda1 /var/lib/docker ext4 rw,relatime 0 0
/dev/dm-1 /home ext4 rw 0 0
/dev/mapper/gone /mnt/gone ext4 rw 0 0
/dev/mapper/gone2 /mnt/gone2 ext4 rw 0 0
/dev/dm-0 /mnt/with\040blank ext4 rw 0 0
/dev/sdb
/dev/sd$(touch${IFS}pwned) /mnt/x ext4 rw 0 0
 /dev/sdc /mnt/indented ext4 rw 0 0
)";

TEST(GetRealDisks, MountsWithUdevNames) {
    harness::TempDir dir;
    dir.write("root/proc/mounts", MOUNTS);
    dir.write("bin/udevadm", FAKE_UDEVADM, 0755);
    EnvGuard env;
    // The directory of the fake comes first so that the bare name "udevadm" finds it; the old PATH
    // stays behind it because the script itself calls dirname.
    env.set("PATH", dir.path() + "/bin:" + std::getenv("PATH"));

    std::vector<RealDisk> disks = get_real_disks(dir.path() + "/root", "udevadm");
    // Rows are merged by the real device and keep the order of first appearance. udevadm answers
    // /dev/dm-0 for /dev/mapper/vg-root, so the later /dev/dm-0 mount joins that row. The two
    // unknown mapper names both have an empty first member but must not be merged. sysfs, tmpfs,
    // the bare /dev/sdb and the indented line give no row.
    const std::vector<RealDisk> expected = {
        {"/dev/sda1", "", "/ /var/lib/docker"},
        {"/dev/dm-0", "/dev/mapper/vg-root", "/srv /mnt/with\\040blank"},
        {"/dev/dm-1", "/dev/mapper/vg-home=x", "/home"},
        {"", "/dev/mapper/gone", "/mnt/gone"},
        {"", "/dev/mapper/gone2", "/mnt/gone2"},
        {"/dev/sd$(touch${IFS}pwned)", "", "/mnt/x"},
    };
    EXPECT_EQ(disks, expected);
    // Repeats the comparison row by row so that a failure names the index; the smaller size keeps
    // it in range when the counts differ.
    for (size_t i = 0; i < std::min(disks.size(), expected.size()); ++i)
        EXPECT_EQ(disks[i], expected[i]) << i;

    // One call per device, the device as its own argument, nothing run by a shell.
    EXPECT_EQ(harness::read_file(dir.path() + "/bin/calls"),
              "info|--query=property|--name|/dev/sda1|\n"
              "info|--query=property|--name|/dev/mapper/vg-root|\n"
              "info|--query=property|--name|/dev/dm-1|\n"
              "info|--query=property|--name|/dev/mapper/gone|\n"
              "info|--query=property|--name|/dev/mapper/gone2|\n"
              "info|--query=property|--name|/dev/dm-0|\n"
              "info|--query=property|--name|/dev/sd$(touch${IFS}pwned)|\n");
    // touch would create an empty file, which file_exists reports as missing by default, so the
    // second argument is needed for these checks to mean anything.
    EXPECT_FALSE(file_exists(dir.path() + "/pwned", true));
    EXPECT_FALSE(file_exists("pwned", true));
}

TEST(GetRealDisks, WithoutUdevOrMounts) {
    harness::TempDir dir;
    dir.write("root/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/mapper/x /srv ext4 rw 0 0\n");
    // When udevadm cannot be started, a plain device keeps its own name, while a mapper name is
    // listed without a real device.
    EXPECT_EQ(get_real_disks(dir.path() + "/root", dir.path() + "/no-udevadm"),
              (std::vector<RealDisk>{{"/dev/sda1", "", "/"}, {"", "/dev/mapper/x", "/srv"}}));
    // A missing mounts file gives an empty list, not an error.
    EXPECT_EQ(get_real_disks(dir.path() + "/none"), std::vector<RealDisk>{});
}

TEST(GetRealDisks, ThisMachine) {
    // Every local block device mount of this host's /proc/mounts, once.
    std::string mounts = harness::read_file("/proc/mounts");
    std::vector<std::string> devices;
    size_t pos = 0;
    while (pos < mounts.size()) {
        // On a last line without a newline, end is npos; substr then takes all that is left, and
        // the next line ends the loop.
        size_t end = mounts.find('\n', pos);
        std::string line = mounts.substr(pos, end - pos);
        pos = end == std::string::npos ? mounts.size() : end + 1;
        // Mapper names are left out because their rows carry the device name udev reports, or
        // none, and could not be found by the name in the mounts file.
        if (line.starts_with("/dev/") && !line.starts_with("/dev/mapper/")) {
            std::string device = line.substr(0, line.find(' '));
            if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
        }
    }
    std::vector<std::string> found;
    for (const auto& disk : get_real_disks()) found.push_back(disk.bd);
    // Checks in one direction: get_real_disks may return more, such as mapper volumes, but must
    // not lose a device collected above. On a host without such mounts there is nothing to
    // compare.
    for (const auto& device : devices)
        EXPECT_NE(std::find(found.begin(), found.end(), device), found.end()) << device;
}

}  // namespace
