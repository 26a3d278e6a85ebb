// community-distro-eol: judges the Fedora release of this host against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the Fedora release of this host reaches its end of life (shifted by "
    "--offset-eol), and tells of newer releases. The release comes from /etc/os-release.";

constexpr Deliverable DELIVERABLE{
    .name = "community-distro-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "fedora",
    .find = os_release,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
