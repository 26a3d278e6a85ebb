/*
 * Tests the filesystem-fill plugin in two surroundings. Most tests point it at a directory tree
 * with a prepared mount table, and shell commands mount small tmpfs file systems where that table
 * expects some. The last test uses real ext4 and squashfs images on loop devices and computes the
 * expected output from statistics recorded while they were mounted. Bad options, an absent mount
 * table and mount points with awkward names are covered as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/procfs.hpp"
#include "testing/run.hpp"

namespace {

// The checked-in mount table in `dir`, with a tmpfs of 100 pages (400 KiB)
// mounted at each file system it lists that is checked, filled with the
// given number of pages: /data 90, /boot 50, /boot/efi 95, "/srv/With Blank"
// 91. The CD-ROMs, the squashfs image and the USB stick mounted as "cdrom"
// get no directory, so their usage cannot be read: checking one of them
// ends the run UNKNOWN.
const char* const FILL =
    "fill() { mkdir -p \"$1\"; mount -t tmpfs -o size=400k tmpfs \"$1\"; "
    "head -c $(($2 * 4096)) /dev/zero > \"$1/fill\"; }\n";

// Copies the tree at once but only returns the commands, which the plugin run executes as its
// setup. /boot has to be filled before /boot/efi: mounted later, it would cover the directory of
// the inner mount. 90 pages are 90 * 4096 = 368640 bytes, or 360 of 400 KiB.
std::string fill_tree(const harness::TempDir& dir) {
    dir.copy_from(harness::fixture("filesystem-fill", "tree"));
    const std::string& t = dir.path();
    return fmt::format("{}fill '{}/data' 90\nfill '{}/boot' 50\nfill '{}/boot/efi' 95\nfill '{}/srv/With Blank' 91\n",
                       FILL, t, t, t, t);
}

// The environment variable moves the plugin's view of the system below the directory, and the
// mount points are still reported without that prefix, for example as "/data".
harness::RunResult run_in_tree(const harness::TempDir& dir, const std::vector<std::string>& args) {
    return harness::run_plugin("filesystem-fill", args,
                               {.env = {{"QMP_TEST_ROOT", dir.path()}}, .setup = fill_tree(dir)});
}

// The performance data of tmpfs mounts of 100 pages, `pages` of them used,
// as the status line ends.
std::string perfdata(const std::vector<std::pair<std::string, int>>& mounts) {
    // With 100 pages in total, the page count is also the percentage: 90 pages give 368640B and
    // 90.0%.
    std::string items;
    for (const auto& [mountpoint, pages] : mounts)
        items += fmt::format("'{0}-usage'={1}B;;;0;409600 '{0}-total'=409600B;;;0;409600 "
                             "'{0}-percent'={2}.0%;;;0;100 ",
                             mountpoint, pages * 4096, pages);
    // Turns the blank after the last item into the line end of the output. The list must not be
    // empty, since back() needs a character to refer to.
    items.back() = '\n';
    return items;
}

TEST(FilesystemFill, ThresholdsAndFiltersOnSizedFileSystems) {
    // The items follow the order in which the plugin reports the mount points, the same as in the
    // table below.
    const std::string all_perfdata =
        perfdata({{"/data", 90}, {"/boot", 50}, {"/boot/efi", 95}, {"/srv/With Blank", 91}});
    // Other rows are padded to the column width, but the last one ends without blanks or a line
    // break, because the "|" of the performance data follows it directly.
    const std::string table =
        "Mountpoint      ! Type ! Size     ! Used     ! Avail    ! Use%             \n"
        "----------------+------+----------+----------+----------+------------------\n"
        "/data           ! ext4 ! 400.0KiB ! 360.0KiB ! 40.0KiB  ! 90.0% [WARNING]  \n"
        "/boot           ! ext4 ! 400.0KiB ! 200.0KiB ! 200.0KiB ! 50.0%            \n"
        "/boot/efi       ! vfat ! 400.0KiB ! 380.0KiB ! 20.0KiB  ! 95.0% [CRITICAL] \n"
        "/srv/With Blank ! xfs  ! 400.0KiB ! 364.0KiB ! 36.0KiB  ! 91.0% [WARNING]";
    // /data at exactly 90.0 % and /boot/efi at exactly 95.0 % show that reaching a threshold is
    // enough. In the case with sizes, every 400 KiB file system has less than 9.5 GiB free and so
    // at least warns; 370K means 378880 bytes, which /boot/efi exceeds with 389120 and /data
    // misses with 368640.
    const harness::Case cases[] = {
        // The udf disc, the iso9660 disc, the squashfs image and the stick
        // mounted "cdrom" are left out; so are /proc, /run and "none".
        {"every file system, at and above the thresholds", {},
         "There are critical errors. (warn=90%USED crit=95%USED)\n\n" + table + "|" + all_perfdata, 2},
        {"include pattern in another case", {"--include-pattern", "BOOT"},
         "There are critical errors. (warn=90%USED crit=95%USED)\n\n"
         "Mountpoint ! Type ! Size     ! Used     ! Avail    ! Use%             \n"
         "-----------+------+----------+----------+----------+------------------\n"
         "/boot      ! ext4 ! 400.0KiB ! 200.0KiB ! 200.0KiB ! 50.0%            \n"
         "/boot/efi  ! vfat ! 400.0KiB ! 380.0KiB ! 20.0KiB  ! 95.0% [CRITICAL]|" +
             perfdata({{"/boot", 50}, {"/boot/efi", 95}}),
         2},
        {"excludes after includes", {"--include-pattern", "boot", "--exclude-pattern", "efi"},
         "/boot 50.0% - total: 400.0KiB, free: 200.0KiB, used: 200.0KiB (warn=90%USED crit=95%USED)|" +
             perfdata({{"/boot", 50}}),
         0},
        {"include regex, case-insensitive", {"--include-regex", "^/DATA$", "--include-regex", "nothing"},
         "/data 90.0% [WARNING] - total: 400.0KiB, free: 40.0KiB, used: 360.0KiB (warn=90%USED crit=95%USED)|" +
             perfdata({{"/data", 90}}),
         1},
        {"exclude regex", {"--exclude-regex", "^/(data|boot)", "--exclude-pattern", "nothing"},
         "/srv/With Blank 91.0% [WARNING] - total: 400.0KiB, free: 36.0KiB, used: 364.0KiB "
         "(warn=90%USED crit=95%USED)|" + perfdata({{"/srv/With Blank", 91}}),
         1},
        {"free percent: 9.0 free is at or below 10", {"-w", "10%FREE", "-c", "5free", "--include-pattern", "blank"},
         "/srv/With Blank 91.0% [WARNING] - total: 400.0KiB, free: 36.0KiB, used: 364.0KiB "
         "(warn=10%FREE crit=5%FREE)|" + perfdata({{"/srv/With Blank", 91}}),
         1},
        {"free percent: 5.0 free is at or below 5", {"-w", "10%FREE", "-c", "5%Free", "--include-pattern", "efi"},
         "/boot/efi 95.0% [CRITICAL] - total: 400.0KiB, free: 20.0KiB, used: 380.0KiB "
         "(warn=10%FREE crit=5%FREE)|" + perfdata({{"/boot/efi", 95}}),
         2},
        {"sizes of free and used space", {"-w", "9.5gfree", "-c", "370KUSED", "--include-pattern", "/data", "--include-pattern", "efi"},
         "There are critical errors. (warn=9.5GFREE crit=370KUSED)\n\n"
         "Mountpoint ! Type ! Size     ! Used     ! Avail   ! Use%             \n"
         "-----------+------+----------+----------+---------+------------------\n"
         "/data      ! ext4 ! 400.0KiB ! 360.0KiB ! 40.0KiB ! 90.0% [WARNING]  \n"
         "/boot/efi  ! vfat ! 400.0KiB ! 380.0KiB ! 20.0KiB ! 95.0% [CRITICAL]|" +
             perfdata({{"/data", 90}, {"/boot/efi", 95}}),
         2},
        {"a size never reached", {"-w", "95", "-c", "1400GUSED", "--include-pattern", "efi"},
         "/boot/efi 95.0% [WARNING] - total: 400.0KiB, free: 20.0KiB, used: 380.0KiB "
         "(warn=95%USED crit=1400GUSED)|" + perfdata({{"/boot/efi", 95}}),
         1},
        {"everything ok", {"-w", "96.5", "-c", "99.0%used"},
         "Everything is ok. (warn=96.5%USED crit=99.0%USED)\n\n"
         "Mountpoint      ! Type ! Size     ! Used     ! Avail    ! Use%  \n"
         "----------------+------+----------+----------+----------+-------\n"
         "/data           ! ext4 ! 400.0KiB ! 360.0KiB ! 40.0KiB  ! 90.0% \n"
         "/boot           ! ext4 ! 400.0KiB ! 200.0KiB ! 200.0KiB ! 50.0% \n"
         "/boot/efi       ! vfat ! 400.0KiB ! 380.0KiB ! 20.0KiB  ! 95.0% \n"
         "/srv/With Blank ! xfs  ! 400.0KiB ! 364.0KiB ! 36.0KiB  ! 91.0%|" + all_perfdata,
         0},
        {"perfdata expression", {"--perfdata-regex", "USAGE", "--include-pattern", "/data"},
         "/data 90.0% [WARNING] - total: 400.0KiB, free: 40.0KiB, used: 360.0KiB (warn=90%USED crit=95%USED)"
         "|'/data-usage'=368640B;;;0;409600\n",
         1},
        {"nothing left", {"--exclude-regex", "."}, "Nothing checked.\n", 0},
        {"always ok", {"--always-ok", "--include-pattern", "efi", "--perfdata-regex", "^$"},
         "/boot/efi 95.0% [CRITICAL] - total: 400.0KiB, free: 20.0KiB, used: 380.0KiB "
         "(warn=90%USED crit=95%USED) (always ok)\n",
         0},
    };
    for (const auto& c : cases) {
        // A new directory for every case, as the setup copies the tree into it and builds its
        // mount commands from its path.
        harness::TempDir dir;
        auto r = run_in_tree(dir, c.args);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        // Also requires silence on the error stream, so a failing mount command in the setup does
        // not pass unnoticed if its message arrives there.
        EXPECT_EQ(r.err, "") << c.name;
    }
}

// All of these runs end with code 3, and nothing is mounted for them. The tree has a mount table
// but no readable file system behind it, so a case that gets its option error shows that options
// are checked before usage is read.
TEST(FilesystemFill, BadOptionsAndSources) {
    harness::TempDir dir;
    dir.copy_from(harness::fixture("filesystem-fill", "tree"));
    const harness::RunOptions tree{.env = {{"QMP_TEST_ROOT", dir.path()}}};
    // The signed and unsigned forms of "nan" and the infinity are values that a plain conversion
    // to double would accept. The list of 400 nines has only digits, yet it is larger than a
    // double can hold. With two include expressions, the message quotes both, although just the
    // second is malformed.
    const harness::Case cases[] = {
        {"no number", {"-w", "abc"}, "Invalid parameter value.\n", 3},
        {"a dot alone", {"--critical", ".GFREE"}, "Invalid parameter value.\n", 3},
        {"a method alone", {"-w", "%FREE"}, "Invalid parameter value.\n", 3},
        // Numbers no comparison reaches (or every one does).
        {"not a number", {"-w", "nan", "-c", "nan"}, "Invalid parameter value.\n", 3},
        {"not a number, signed", {"-c", "-nan"}, "Invalid parameter value.\n", 3},
        {"infinity", {"-w", "inf", "-c", "inf"}, "Invalid parameter value.\n", 3},
        {"a percentage beyond a double", {"-c", std::string(400, '9') + "%USED"}, "Invalid parameter value.\n", 3},
        {"malformed include regex", {"--include-regex", "^/data", "--include-regex", "(boot"},
         "Your include-regex \"^/data, (boot\" contains one or more errors: missing closing parenthesis\n",
         3},
        {"malformed exclude regex", {"--exclude-regex", "[a-"},
         "Your exclude-regex \"[a-\" contains one or more errors: missing terminating ] for character "
         "class\n",
         3},
        {"malformed perfdata regex", {"--perfdata-regex", "*usage"},
         "Your perfdata-regex \"*usage\" contains one or more errors: quantifier does not follow a "
         "repeatable item\n",
         3},
        // Nothing is mounted in the tree: the first file system to check
        // cannot be read.
        {"usage that cannot be read", {},
         "Cannot read the usage of " + dir.path() + "/data: No such file or directory\n", 3},
    };
    for (const auto& c : cases) harness::check_case("filesystem-fill", c, tree);
    // The root does not exist here, so the mount table itself is absent; that is reported
    // differently from a table whose file systems cannot be read.
    harness::check_case("filesystem-fill",
                        {"no mount table", {}, "Did not find physical devices (e.g. hard disks, cd-rom drives, USB keys).\n", 3},
                        {.env = {{"QMP_TEST_ROOT", dir.path() + "/nonexistent"}}});
}

// A mount point is a name that whoever may mount (a FUSE mount, a disk's
// label) chooses: one that would end its perfdata label and add an item of
// its own, or one with a line break, stays one visible field and one label.
TEST(FilesystemFill, HostileMountPointNames) {
    harness::TempDir dir;
    dir.copy_from(harness::fixture("filesystem-fill", "tree"));
    // Replaces the mount table of the fixture. The table writes a blank as \040 and a line break
    // as \012, so the decoded names are "/mnt/x' 'fake'=99;1;1" and "/mnt/evil", a line break and
    // "CRITICAL".
    dir.write("proc/self/mounts",
              "/dev/sdb1 /mnt/x'\\040'fake'=99;1;1 ext4 rw 0 0\n/dev/sdc1 /mnt/evil\\012CRITICAL ext4 rw 0 0\n");
    // Quotes a path for the shell. A single quote inside becomes '\'', which closes the string,
    // adds an escaped quote and opens it again; a line break needs no treatment between single
    // quotes. fill_tree's plain quoting would break on the first name.
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // The directories must carry the decoded names, since the plugin looks up the usage under
    // those. Zero pages leave both file systems empty, so the used bytes and the percentage are 0.
    const std::string setup = fmt::format("{}fill {} 0\nfill {} 0\n", FILL, quoted(dir.path() + "/mnt/x' 'fake'=99;1;1"),
                                          quoted(dir.path() + "/mnt/evil\nCRITICAL"));
    // The label is passed with its opening quote but without the closing one, because the suffix
    // belongs inside the quotes.
    auto items = [](const std::string& label) {
        return fmt::format("{0}-usage'=0B;;;0;409600 {0}-total'=409600B;;;0;409600 {0}-percent'=0.0%;;;0;100", label);
    };
    // In the table the line break appears as a backslash and an "n", which keeps the row on one
    // line. In the labels, quotes are doubled, while "=" and the line break become "_", so "fake"
    // cannot start an item of its own.
    harness::check_case(
        harness::run_plugin("filesystem-fill", {}, {.env = {{"QMP_TEST_ROOT", dir.path()}}, .setup = setup}),
        {"hostile names", {},
         "Everything is ok. (warn=90%USED crit=95%USED)\n\n"
         "Mountpoint            ! Type ! Size     ! Used ! Avail    ! Use% \n"
         "----------------------+------+----------+------+----------+------\n"
         "/mnt/x' 'fake'=99;1;1 ! ext4 ! 400.0KiB ! 0.0B ! 400.0KiB ! 0.0% \n"
         "/mnt/evil\\nCRITICAL   ! ext4 ! 400.0KiB ! 0.0B ! 400.0KiB ! 0.0%|" +
             items("'/mnt/x'' ''fake''_99;1;1") + " " + items("'/mnt/evil_CRITICAL") + "\n",
         0});
}

// Real file systems on loop devices, in a mount namespace of the test's own:
// ext4 images filled to about half, 92 % and 97 % of what users may use
// (with the 5 % reserved for root left out of "free"), and a squashfs image.
class LoopMounts {
public:
    // Builds the images once; mounting is left to the commands from setup(). The squashfs image
    // comes after the loop because it is made from the source directory of the "half" image.
    LoopMounts() {
        for (const auto& [name, kib] : IMAGES) {
            // The fill file has kib * 1024 bytes, for example 3000 * 1024 = 3072000 for "half",
            // and mkfs copies it into the image through -d.
            dir_.write(std::string(name) + "-src/fill", std::string(kib * 1024, 'x'));
            make({"/sbin/mkfs.ext4", "-q", "-F", "-d", dir_.path() + "/" + std::string(name) + "-src",
                  dir_.path() + "/" + name + ".img", "8M"});
        }
        make({"/usr/bin/mksquashfs", dir_.path() + "/half-src", dir_.path() + "/squash.img", "-quiet",
              "-noappend"});
    }
    // Mounts all images below mnt/ and writes the statistics of the ext4
    // ones to "stats" (mount point, blocks, free blocks, blocks for users,
    // block size).
    [[nodiscard]] std::string setup() const {
        std::string script;
        const std::string& t = dir_.path();
        for (const auto& [name, kib] : IMAGES)
            script += fmt::format("mkdir -p '{0}/mnt/{1}'\nmount -o loop '{0}/{1}.img' '{0}/mnt/{1}'\n", t, name);
        // The squashfs image is mounted beside the others but kept out of "stats", as the plugin
        // must not report it.
        script += fmt::format("mkdir -p '{0}/mnt/squash'\nmount -t squashfs -o loop,ro '{0}/squash.img' '{0}/mnt/squash'\n", t);
        // The names are listed in the order of IMAGES, so the rows from expected() line up with
        // the order in which the images were mounted. The file is read after the run, when the
        // mounts are no longer needed.
        script += fmt::format("stat -f -c '%n %b %f %a %S' '{0}/mnt/half' '{0}/mnt/warn' '{0}/mnt/full' > '{0}/stats'\n", t);
        return script;
    }
    [[nodiscard]] const std::string& path() const { return dir_.path(); }
    // The table row and the performance data of each ext4 image as the
    // statistics read in the namespace give them, with the state of the
    // default thresholds.
    struct Expected {
        nlohmann::ordered_json row;
        std::string perfdata;
        int state;
    };
    // Call this only after a run that used setup(), since that is what writes "stats". The values
    // are computed from the block counts and not taken from the plugin, so its arithmetic is
    // checked independently; only the formatting helpers and the rounding are shared.
    [[nodiscard]] std::vector<Expected> expected() const {
        std::vector<Expected> found;
        for (const auto& words : lib::txt::mltext2array(harness::read_file(dir_.path() + "/stats"))) {
            // A line must have the mount point and four numbers; a path with a blank would yield
            // more words. The failure does not leave the function by itself, so the loop stops and
            // the caller notices the short list by its size.
            if (words.size() != 5) {
                ADD_FAILURE() << "stats: " << harness::read_file(dir_.path() + "/stats");
                break;
            }
            const auto n = [&](std::size_t i) { return std::stoull(words[i]); };
            // Used space is everything not free, so blocks reserved for root count as free in the
            // first difference but are missing from what users may use. Used and free together are
            // therefore less than the total.
            const std::uint64_t total = n(1) * n(4), used = (n(1) - n(2)) * n(4), free = n(3) * n(4);
            // The base is used plus free for users, not the total. Of 100 blocks with 10 free, 5
            // of them for users, 90 are used: 90 / 95 gives 94.7 %, not 90 %.
            const double percent = lib::base::round1(100.0 * used / (used + free));
            // Mirrors the default thresholds of the plugin, 90 and 95 percent used, and has to
            // change along with them. The rounded percentage is compared, and reaching a limit is
            // enough.
            const int state = percent >= 95 ? 2 : percent >= 90 ? 1 : 0;
            const std::string& mp = words[0];
            // The row uses the same keys and finished text as the plugin's own table rows, so that
            // get_table can lay it out identically.
            found.push_back(
                {{{"mountpoint", mp},
                  {"type", "ext4"},
                  {"size", lib::human::bytes2human(total)},
                  {"used", lib::human::bytes2human(used)},
                  {"avail", lib::human::bytes2human(free)},
                  {"percent", fmt::format("{:.1f}%{}", percent, lib::base::state2str(state, true, " "))}},
                 fmt::format("'{0}-usage'={1}B;;;0;{2} '{0}-total'={2}B;;;0;{2} '{0}-percent'={3:.1f}%;;;0;100 ",
                             mp, used, total, percent),
                 state});
        }
        return found;
    }

private:
    // Name and size of the fill file in KiB. The images are 8 MiB, but ext4's own structures take
    // space too, so 5500 KiB already lies above 90 %. After changing a size, the state checks in
    // RealLoopMounts tell whether the image still falls into the intended range.
    static constexpr std::pair<const char*, std::size_t> IMAGES[] = {{"half", 3000}, {"warn", 5500}, {"full", 5800}};
    // Takes the program and its arguments in one list. A failure is recorded with the program's
    // output but does not stop the constructor, so later errors may merely follow from the first
    // one reported.
    void make(const std::vector<std::string>& argv) const {
        auto r = harness::run(argv[0], {argv.begin() + 1, argv.end()});
        EXPECT_EQ(r.code, 0) << argv[0] << ": " << r.out << r.err;
    }
    // Holds sources, images, mount directories and "stats", so the object has to live until the
    // last run that uses setup() has ended.
    harness::TempDir dir_;
};

TEST(FilesystemFill, RealLoopMounts) {
    LoopMounts images;
    // The include pattern keeps the host's own mounts out; the squashfs image
    // matches it too, and is left out all the same.
    auto all = harness::run_plugin("filesystem-fill", {"--include-pattern", images.path()}, {.setup = images.setup()});
    // Has to follow the run above, which wrote the statistics file.
    const auto expected = images.expected();
    // Stops the test if a line is missing, as the checks below index three entries.
    ASSERT_EQ(expected.size(), 3u);
    // These checks make sure that the images really cover OK, WARN and CRIT. If mkfs laid out its
    // structures differently, that would show up here before the comparison of the output.
    EXPECT_EQ(expected[0].state, 0);
    EXPECT_EQ(expected[1].state, 1);
    EXPECT_EQ(expected[2].state, 2);
    lib::base::TableRows rows;
    std::string perfdata;
    for (const auto& e : expected) {
        rows.push_back(e.row);
        perfdata += e.perfdata;
    }
    perfdata.back() = '\n';
    const std::string table = lib::base::get_table(rows, {"mountpoint", "type", "size", "used", "avail", "percent"},
                                                   {"Mountpoint", "Type", "Size", "Used", "Avail", "Use%"});
    // The table is stripped because the plugin's output has no trailing blanks or line break
    // before the "|".
    harness::check_case(all, {"all images",
                              {},
                              "There are critical errors. (warn=90%USED crit=95%USED)\n\n" +
                                  std::string(lib::txt::strip(table)) + "|" + perfdata,
                              2});

    // A second run for the one-line form, reached by a pattern that fits a single mount point. It
    // mounts the images again, and the figures taken after the first run still apply, since
    // nothing has written to the images in between.
    auto one = harness::run_plugin("filesystem-fill", {"--include-pattern", images.path() + "/mnt/warn"},
                                   {.setup = images.setup()});
    const auto& row = expected[1].row;
    std::string items = expected[1].perfdata;
    items.back() = '\n';
    EXPECT_EQ(one.out, fmt::format("{} {} - total: {}, free: {}, used: {} (warn=90%USED crit=95%USED)|{}",
                                   row["mountpoint"].get<std::string>(), row["percent"].get<std::string>(),
                                   row["size"].get<std::string>(), row["avail"].get<std::string>(),
                                   row["used"].get<std::string>(), items));
    EXPECT_EQ(one.code, 1);
}

}  // namespace
