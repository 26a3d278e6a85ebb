// pkg-activity-dnf: how long ago rpm last installed a package.
#include "lib/frames/pkg_activity.hpp"

namespace {

// As missing_timestamp is not set, a package without its time is no warning here: it ends as
// unknown with the failure text, just as an empty listing does. With canned off, the tests put a
// fake rpm in the place of the real one.
lib::pkg_activity::Tool tool() {
    return {
        .version = "2023112901",
        .description = "Warns when the last package manager activity (install or upgrade of a "
                       "package) on a RedHat-based host was too long ago, in days.",
        .command = {"rpm", "--query", "--all", "--queryformat", "%{INSTALLTIME} %{NAME}\n"},
        .canned = false,
        .missing_timestamp = std::nullopt,
        .failure = "Unable to get rpm info, maybe an update never happened.",
    };
}

}  // namespace

int main(int argc, char** argv) { return lib::pkg_activity::run(tool(), argc, argv); }
