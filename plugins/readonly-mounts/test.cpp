/*
 * Checks the plugin first against canned mount tables and then against a real mount. The canned
 * cases compare the complete output and the exit code, covering the skipped types, the ignored
 * prefixes and a malformed line. The loop test mounts a small ext4 image and looks only for its
 * own entry, since other mounts of the host may appear in the output as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/run.hpp"

namespace {

TEST(ReadonlyMounts, CannedMountTables) {
    // Turns a fixture name and further arguments into the argument list that makes the plugin read
    // that fixture.
    const auto canned = [](const char* name, std::vector<std::string> more = {}) {
        return harness::canned("readonly-mounts", name, std::move(more));
    };
    // With /mnt and /srv/ added to the defaults, three of the four findings of the same table
    // disappear and /media/cdrom remains.
    const harness::Case cases[] = {
        {"all writable; /proc, /sys/fs, /snap and squashfs skipped", canned("all-writable"),
         "Everything is ok. 4 mount points checked.\n", 0},
        {"root remounted read-only", canned("root-remounted"),
         "1 read-only mount point found: /dev/sda2 on / (type xfs)\n", 1},
        {"several, ramfs skipped", canned("several"),
         "4 read-only mount points found: \n"
         "* /dev/sdb1 on /srv/data (type ext4)\n"
         "* /dev/mapper/vg-media on /srv/media\\040files (type xfs)\n"
         "* /dev/loop7 on /media/cdrom (type iso9660)\n"
         "* /dev/sdc1 on /mnt/backup (type ext4)\n",
         1},
        {"ignored prefixes add to the defaults", canned("several", {"--ignore", "/mnt", "--ignore", "/srv/"}),
         "1 read-only mount point found: /dev/loop7 on /media/cdrom (type iso9660)\n", 1},
        {"everything ignored", canned("root-remounted", {"--ignore", "/"}),
         "Everything is ok. 0 mount points checked.\n", 0},
        {"the letters rw inside other options do not make a mount writable", canned("rw-in-option-text"),
         "2 read-only mount points found: \n"
         "* //fs.example.org/share on /mnt/share (type cifs)\n"
         "* overlay on /var/lib/containers/merged (type overlay)\n",
         1},
        {"always ok", canned("root-remounted", {"--always-ok"}),
         "1 read-only mount point found: /dev/sda2 on / (type xfs) (always ok)\n", 0},
        {"a line without six fields", canned("malformed"), "Unexpected format of /proc/mounts.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("readonly-mounts", c);
}

TEST(ReadonlyMounts, LoopImageRemountedReadOnly) {
    harness::TempDir dir;
    // -F lets mkfs work on a regular file instead of a block device, and the size makes it create
    // the file.
    auto made = harness::run("/sbin/mkfs.ext4", {"-q", "-F", dir.path() + "/img", "8M"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string mnt = dir.path() + "/mnt";
    const std::string mount = fmt::format("mkdir -p '{0}'\nmount -o loop '{1}/img' '{0}'\n", mnt, dir.path());
    // The entry may be the single finding on the first line or one item of a list. \Q and \E take
    // the temporary path literally, whatever characters it contains.
    auto compiled = lib::txt::compile_regex(
        fmt::format(R"((\A1 read-only mount point found: |\n\* )/dev/loop\d+ on \Q{}\E \(type ext4\)(\n|\z))", mnt));
    ASSERT_TRUE(compiled.ok) << compiled.error;
    const auto& note = compiled.value;

    auto ro = harness::run_plugin("readonly-mounts", {}, {.setup = mount + "mount -o remount,ro '" + mnt + "'"});
    EXPECT_TRUE(note.found_in(ro.out)) << ro.out;
    EXPECT_EQ(ro.code, 1);
    // The same image left writable must not be named. The exit code is not compared, as it depends
    // on the other mounts too.
    auto rw = harness::run_plugin("readonly-mounts", {}, {.setup = mount});
    EXPECT_EQ(rw.out.find(mnt), std::string::npos) << rw.out;
}

}  // namespace
