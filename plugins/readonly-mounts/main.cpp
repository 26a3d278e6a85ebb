// readonly-mounts: warns about file systems that are mounted read-only.
#include <optional>
#include <string>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033001";
constexpr const char* DESCRIPTION = "Warns about mount points that are mounted read-only.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Prefixes of mount points, not of devices: a /dev/loop7 mounted on /media/cdrom is still checked.
std::vector<std::string> default_ignore() {
    return {"/dev/loop", "/proc", "/snap", "/sys/fs"};
}

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    // Starts out filled, and --ignore appends to it, so the defaults stay in force when a user
    // adds prefixes.
    std::vector<std::string> IGNORE = default_ignore();
    // When set, a canned mount table replaces /proc/mounts.
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.append({"--ignore"}, &o.IGNORE,
                  fmt::format("Ignore mount points that start with this text. Can be specified multiple times. "
                              "Always ignored: {}",
                              fmt::join(default_ignore(), ", ")));
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// Whether one of the comma-separated mount options is "rw".
bool writable(std::string_view options) {
    // Whole options are compared, because a search for the letters would also hit a path such as
    // upperdir=/srv/rw in the options of a read-only overlay.
    for (auto option : lib::txt::split(options, ","))
        if (option == "rw") return true;
    return false;
}

// A plain comparison of text without regard to path components: "/snap" also covers /snapshots,
// and "/" covers every absolute mount point.
bool ignored(std::string_view mountpoint, const std::vector<std::string>& ignore) {
    for (const auto& prefix : ignore)
        if (mountpoint.starts_with(prefix)) return true;
    return false;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string mounts =
        args.TEST ? lib::canned::output(*args.TEST).out : lib::base::coe(lib::disk::read_file("/proc/mounts"));

    long long checked = 0;
    std::vector<std::string> read_only;
    auto lines = lib::txt::split_lines(mounts);
    // Text that ends in a line break yields an empty last piece, which would otherwise fail the
    // check for six fields.
    if (lines.back().empty()) lines.pop_back();  // after the last line break
    for (auto line : lines) {
        const auto fields = lib::txt::split_words(line);
        // The kernel writes a blank inside a path as \040, so splitting at blanks keeps such a
        // path in one field. Any other number of fields ends the check as UNKNOWN instead of
        // judging the wrong column.
        if (fields.size() != 6) lib::base::cu("Unexpected format of /proc/mounts.");
        const auto source = fields[0], mountpoint = fields[1], type = fields[2], options = fields[3];
        // Skipped entries are left out before the count, so "checked" covers only mounts whose
        // options were looked at. A squashfs image is read-only by design.
        if (type == "ramfs" || type == "squashfs" || ignored(mountpoint, args.IGNORE)) continue;
        ++checked;
        // Source and mount point can hold arbitrary characters, so the finished note is made
        // printable before it enters the message.
        if (!writable(options))
            read_only.push_back(lib::txt::printable(fmt::format("{} on {} (type {})", source, mountpoint, type)));
    }

    // Also taken when everything was ignored, which reports 0 mount points checked. oao ends the
    // plugin, so the lines below run only with findings.
    if (read_only.empty())
        lib::base::oao(fmt::format("Everything is ok. {} {} checked.", checked,
                                   lib::txt::pluralize("mount point", checked)),
                       lib::base::STATE_OK, {}, args.ALWAYS_OK);
    const auto n = static_cast<long long>(read_only.size());
    std::string msg = fmt::format("{} read-only {} found: ", n, lib::txt::pluralize("mount point", n));
    // One finding stays on the first line; several follow it as a list, one per line.
    if (n == 1)
        msg += read_only[0];
    else
        for (const auto& note : read_only) msg += "\n* " + note;
    lib::base::oao(msg, lib::base::STATE_WARN, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
