/*
 * Runs the path-bytes plugin and compares its whole output and exit code with expected text. The
 * local tests work on a SizedTree, whose file sizes lie on both sides of the default thresholds of
 * 25M and 1G. One test puts a silent name server in the way to see which of two time limits ends
 * the run, and the last one reads files from a Samba share with known contents. Expected texts are
 * spelled out in full, so a change of wording or column width in the plugin has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/samba.hpp"

namespace {

constexpr long long MiB = 1024 * 1024;

// Files of given sizes (sparse), a hidden one and a directory.
struct SizedTree {
    // dir has to be declared before p: members are initialised in this order, and p takes its
    // value from dir.
    harness::TempDir dir;
    std::string p = dir.path();
    SizedTree() {
        // 1024 and 1025 bytes lie on either side of a limit of 1024, 30 MiB lies between 25M and
        // 1G, and 2048 MiB lies above both.
        for (const auto& [name, size] : std::vector<std::pair<const char*, long long>>{
                 {"small.log", 1024}, {"odd.log", 1025}, {"big.log", 30 * MiB}, {"huge.log", 2048 * MiB},
                 {".hidden.log", 30 * MiB}}) {
            dir.write(name, "");
            // Growing an empty file sets its size without writing data, so the 2 GiB file is quick
            // to make and, where the file system supports holes, takes up hardly any space.
            std::filesystem::resize_file(p + "/" + name, static_cast<std::uintmax_t>(size));
        }
        // The directory's name also ends in .log, so that "*.log" would select it if the plugin
        // did not drop directories.
        std::filesystem::create_directory(p + "/dir.log");
    }
};

TEST(PathBytes, OneFile) {
    SizedTree t;
    // In the case with units, 30 MiB are exactly 31457280 bytes, the inclusive end of the warning
    // range; "@0:1K" alerts inside 0 to 1024, and the file is far outside, so the result is OK.
    // odd.log has 1025 bytes and breaks "1024" although it is displayed as 1.0KiB. With
    // --always-ok the text still says [CRITICAL]; the exit code becomes 0 and a note is added.
    const harness::Case cases[] = {
        {"within", {"--filename", t.p + "/small.log"},
         "1 file checked. It is within the given size thresholds (25M/1G). Checked " + t.p +
             "/small.log: 1.0KiB\n",
         0},
        {"warning", {"--filename", t.p + "/big.log"},
         "1 file checked. 1 is outside the given size thresholds (25M/1G). Checked " + t.p +
             "/big.log: 30.0MiB  [WARNING]\n",
         1},
        {"critical", {"--filename", t.p + "/huge.log"},
         "1 file checked. 1 is outside the given size thresholds (25M/1G). Checked " + t.p +
             "/huge.log: 2.0GiB  [CRITICAL]\n",
         2},
        {"both bounds with units, base 1024", {"--filename", t.p + "/big.log", "-w", "10M:31457280", "-c", "@0:1K"},
         "1 file checked. It is within the given size thresholds (10M:31457280/@0:1K). Checked " + t.p +
             "/big.log: 30.0MiB\n",
         0},
        {"a range without units is bytes", {"--filename", t.p + "/odd.log", "-w", "1024", "-c", "2048"},
         "1 file checked. 1 is outside the given size thresholds (1024/2048). Checked " + t.p +
             "/odd.log: 1.0KiB  [WARNING]\n",
         1},
        {"always ok", {"--filename", t.p + "/huge.log", "--always-ok"},
         "1 file checked. 1 is outside the given size thresholds (25M/1G). Checked " + t.p +
             "/huge.log: 2.0GiB  [CRITICAL] (always ok)\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("path-bytes", c);
}

// The run starts inside the tree (cwd), so the pattern is relative and the table shows bare names.
// One warning and one critical file make "2 are outside", and the critical one sets the exit code
// 2.
TEST(PathBytes, SeveralFilesInATable) {
    SizedTree t;
    // "*" skips the hidden file and the directory; sorted as text.
    harness::check_case("path-bytes",
                        {"several", {"--filename", "*.log"},
                         "4 files checked. 2 are outside the given size thresholds (25M/1G).\n\n"
                         "File      ! Size    ! State      \n"
                         "----------+---------+------------\n"
                         "big.log   ! 30.0MiB ! [WARNING]  \n"
                         "huge.log  ! 2.0GiB  ! [CRITICAL] \n"
                         "odd.log   ! 1.0KiB  ! [OK]       \n"
                         "small.log ! 1.0KiB  ! [OK]\n",
                         2},
                        {.cwd = t.p});
    // "[os]*.log" selects odd.log and small.log, both within the limits, which covers the plural
    // wording for a good result.
    harness::check_case("path-bytes",
                        {"all within", {"--filename", "[os]*.log"},
                         "2 files checked. All are within the given size thresholds (25M/1G).\n\n"
                         "File      ! Size   ! State \n"
                         "----------+--------+-------\n"
                         "odd.log   ! 1.0KiB ! [OK]  \n"
                         "small.log ! 1.0KiB ! [OK]\n",
                         0},
                        {.cwd = t.p});
}

TEST(PathBytes, RefusedInput) {
    SizedTree t;
    // The cases end with code 3, except the one with --always-ok, which ends with 0. "10X" fails
    // the check of the form and is quoted as typed. "1G:1M" passes that check and fails after the
    // conversion, which is why its message shows 1073741824 and 1048576 bytes.
    const harness::Case cases[] = {
        {"no files", {"--filename", t.p + "/*.txt"}, "No files found.\n", 3},
        {"a directory is no file", {"--filename", t.p + "/dir.log"}, "No files found.\n", 3},
        {"no files, always ok", {"--filename", t.p + "/*.txt", "--always-ok"}, "No files found. (always ok)\n", 0},
        {"both sources", {"--filename", t.p, "--url", "smb://server/share"},
         "The `--filename` and `-u` / `--url` parameters are mutually exclusive. Please use only one.\n", 3},
        {"not smb", {"--url", "https://server/share"}, "The protocol \"https\" is not supported.\n", 3},
        {"unit unknown", {"--filename", t.p + "/small.log", "-w", "10X"}, "Invalid range: 10X\n", 3},
        {"start above end", {"--filename", t.p + "/small.log", "-w", "1G:1M"},
         "Start 1073741824 must not be greater than end 1048576\n", 3},
    };
    for (const auto& c : cases) harness::check_case("path-bytes", c);
}

// libsmbclient looks the server's name up itself, without a time-out: the
// name is looked up first, within --timeout and the run's deadline.
TEST(PathBytes, ASilentNameServerKeepsToTheTimeoutAndTheDeadline) {
    const std::string path = fmt::format("{}/share/file", harness::SILENT_NAME);
    // The two limits swap roles: 1 second of --timeout within a run of 30, then 20 seconds of
    // --timeout within a run of 1. The limits produce different messages, so the text shows which
    // of them ended the run.
    const struct {
        const char* name;
        const char* run_bound;
        const char* timeout;
        std::string out;
    } cases[] = {
        {"its own time-out comes first", "30", "1",
         fmt::format("Unknown error opening or reading {}:\nConnection timed out\n", path)},
        {"the run's deadline comes first", "1", "20",
         fmt::format("The run was stopped after 1 second while waiting for the lookup of {}.\n",
                     harness::SILENT_NAME)},
    };
    // The plugin has already run when check_case gets its result, so the argument list in the case
    // stays empty.
    for (const auto& c : cases)
        harness::check_case(harness::run_plugin_with_silent_name_server(
                                "path-bytes", {"-u", "smb://" + path, "--timeout", c.timeout}, c.run_bound),
                            {c.name, {}, c.out, 3});
}

TEST(PathBytesSmb, SizesOfShareFiles) {
    const auto& s = harness::samba();
    // Puts the URL and the login in front of a case's own options. more is taken by value, so the
    // insertion changes only this call's copy.
    const auto args = [&](std::string rest, std::vector<std::string> more) {
        more.insert(more.begin(), {"-u", "smb://" + s.path(rest), "--username", s.user, "--password", s.password});
        return more;
    };
    // hello.txt has 17 bytes and breaks a limit of 10. "arch*" matches a directory, which is
    // dropped, so the answer is the same as for a pattern without a match; a path missing on the
    // share gives an error of its own.
    const harness::Case cases[] = {
        {"a file", args("data/hello.txt", {"-w", "10"}),
         "1 file checked. 1 is outside the given size thresholds (10/1G). Checked hello.txt: 17.0B  [WARNING]\n", 1},
        {"the matching file of a directory", args("data/reports", {"--pattern", "jan*"}),
         "1 file checked. It is within the given size thresholds (25M/1G). Checked january.csv: 22.0B\n", 0},
        {"directories are dropped", args("data/reports", {"--pattern", "arch*"}), "No files found.\n", 3},
        {"no match", args("data/reports", {"--pattern", "*.xlsx"}), "No files found.\n", 3},
        {"missing path", args("data/missing", {}), "No such file or directory on the smb server.\n", 3},
        {"login refused", {"-u", "smb://" + s.path("data"), "--username", s.user, "--password", "wrong"},
         "Login failed\n", 3},
    };
    for (const auto& c : cases) harness::check_case("path-bytes", c);
}

}  // namespace
