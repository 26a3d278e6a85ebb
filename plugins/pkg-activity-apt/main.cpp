// pkg-activity-apt: how long ago dpkg last installed or changed a package.
#include "lib/frames/pkg_activity.hpp"

namespace {

// What this plugin gives the shared frame; run() does the work. The command lists one package a
// line, its time in seconds and then its name. As missing_timestamp is set, a line without a time
// gives a warning with that text, while an empty listing ends as unknown with the failure text.
lib::pkg_activity::Tool tool() {
    return {
        .version = "2024022601",
        .description = "Warns when the last package manager activity (install, upgrade, removal of a "
                       "package) on a Debian-based host was too long ago, in days.",
        .command = {"dpkg-query", "--show", "--showformat=${db-fsys:Last-Modified} ${Package}\n"},
        .canned = true,
        .missing_timestamp =
            "Missing \"Last-Modified\" timestamp for one or more packages. Check the output of "
            "`dpkg-query --show --showformat='${db-fsys:Last-Modified} ${Package}\\n'`. It is likely "
            "that some files have been deleted. The best thing to do is to reinstall these packages.",
        .failure = "Unable to get dpkg-query info, maybe an update never happened.",
    };
}

}  // namespace

int main(int argc, char** argv) { return lib::pkg_activity::run(tool(), argc, argv); }
