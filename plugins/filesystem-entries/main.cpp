// filesystem-entries: the share of used inodes of the file systems given
// mount points lie on.
#include <string>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/os/mounts.hpp"
#include "lib/os/procfs.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the used inodes of the given mount points, in percent.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr double DEFAULT_CRIT = 95;
constexpr const char* DEFAULT_MOUNT = "/, /tmp, /boot";
constexpr double DEFAULT_WARN = 90;

struct Options {
    // The initial values are what remains when an option is not given, because the parser writes
    // only through the pointers registered in parse_args.
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    double CRIT = DEFAULT_CRIT;
    // Splits the same text that the help shows as the default, so both stay in step.
    std::vector<std::string> MOUNT = lib::args::csv(DEFAULT_MOUNT);
    double WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    // Has to exist before the options are registered: the parser keeps the addresses of its fields
    // and fills them during parse().
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold for used inodes, in percent. Default: {}",
                              lib::base::num2str(DEFAULT_CRIT)));
    parser.option({"--mount"}, &o.MOUNT,
                  fmt::format("Comma-separated list of the mount points to check, in this order. "
                              "Default: {}",
                              DEFAULT_MOUNT),
                  lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold for used inodes, in percent. Default: {}",
                              lib::base::num2str(DEFAULT_WARN)));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    int state = lib::base::STATE_OK;
    std::string msg, perfdata;
    for (const auto& mount : args.MOUNT) {
        // The cleaned form is for the text only. The performance data gets the raw name, and
        // get_perfdata makes its own label of it.
        const std::string shown = lib::txt::printable_whole(mount);
        auto inodes = lib::mounts::inodes(mount);
        // Some file systems, such as /proc, report a total of 0. Turning that into an error here
        // keeps the percentage below from dividing by zero.
        if (inodes.ok && inodes.value.total == 0)
            inodes = lib::fail(fmt::format("The file system of {} reports no inodes", shown));
        // Ends the run as UNKNOWN, so one unreadable mount point discards the results already
        // gathered for the earlier ones. The value is read only after this check.
        if (!inodes.ok)
            lib::base::cu(fmt::format("Something seems to be wrong with the input parameter\n\n{}",
                                      inodes.error));
        const auto& [total, free] = inodes.value;
        // min() keeps the difference from dropping below zero should more inodes be free than
        // exist. With 32 inodes and 3 free, 29 / 32 = 90.625 is rounded to 90.6.
        const double used = lib::base::round1(
            lib::base::percent(static_cast<double>(total - std::min(free, total)), static_cast<double>(total)));
        // Judges the rounded value, so the state agrees with the number shown: 89.96 becomes 90.0
        // and reaches a warning threshold of 90.
        const int mount_state = lib::base::get_state(used, args.WARN, args.CRIT);
        state = lib::base::get_worst(state, mount_state);
        msg += fmt::format("{} {:.1f}%", shown, used);
        if (mount_state == lib::base::STATE_CRIT) msg += " (CRIT)";
        else if (mount_state == lib::base::STATE_WARN) msg += " (WARN)";
        msg += ", ";
        perfdata += lib::base::get_perfdata(mount, used, "%", args.WARN, args.CRIT, 0, 100);
    }
    // Drops the last ", ". The size check matters for an empty list, where size() - 2 would wrap
    // around to a huge length.
    if (msg.size() >= 2) msg.resize(msg.size() - 2);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
