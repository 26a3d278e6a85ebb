/*
 * Runs the plugin on directories that work and on ones that refuse a new file, and compares the
 * full output and the exit code. One temporary directory is handed to the plugin as its own, so it
 * heads each "Tested" list. The other holds a writable directory and two read-only mounts, which a
 * setup script prepares for each run. The checks for leftovers look at the writable places and
 * have to come after all runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

TEST(MountWriteProbe, WritableAndBrokenDirectories) {
    harness::TempDir tmp, dirs;
    const std::string t = tmp.path(), d = dirs.path();
    // A read-only bind mount and a read-only tmpfs, in the run's own mount
    // namespace.
    const harness::RunOptions mounts{
        .tmpdir = t,
        .setup = fmt::format("mkdir -p {0}/rw {0}/bound {0}/tmpfs\n"
                             "mount --bind {0}/rw {0}/bound\nmount -o remount,bind,ro {0}/bound\n"
                             "mount -t tmpfs -o ro,size=1M tmpfs {0}/tmpfs",
                             d)};
    // The critical case puts the writable directory between the two read-only ones: it has to be
    // missing from the errors, yet stand in its place in the "Tested" list.
    const harness::Case cases[] = {
        {"the temporary directory alone", {}, fmt::format("Everything is ok. Tested: {}\n", t), 0},
        {"a writable directory after it", {"--path", d + "/rw"},
         fmt::format("Everything is ok. Tested: {}, {}/rw\n", t, d), 0},
        {"a directory that does not exist",
         {"--path", d + "/missing"},
         fmt::format("Error creating/writing/reading/deleting file in `{1}/missing` (No such file or directory). "
                     "Tested: {0}, {1}/missing\n",
                     t, d),
         1},
        {"read-only mounts, critical",
         {"--path", d + "/bound", "--path", d + "/rw", "--path", d + "/tmpfs", "--severity", "crit"},
         fmt::format("Error creating/writing/reading/deleting file in `{1}/bound` (Read-only file system), "
                     "`{1}/tmpfs` (Read-only file system). Tested: {0}, {1}/bound, {1}/rw, {1}/tmpfs\n",
                     t, d),
         2},
        {"always ok",
         {"--path", d + "/missing", "--always-ok"},
         fmt::format("Error creating/writing/reading/deleting file in `{1}/missing` (No such file or directory). "
                     "Tested: {0}, {1}/missing (always ok)\n",
                     t, d),
         0},
    };
    for (const auto& c : cases) harness::check_case("mount-write-probe", c, mounts);
    // Nothing is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(t));
    // Looked at by its own name, since the bind mount over "bound" exists only inside the runs.
    EXPECT_TRUE(std::filesystem::is_empty(d + "/rw"));
}

}  // namespace
