// enterprise-distro-eol: judges the Red Hat Enterprise Linux release of this
// host against its end-of-life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "enterprise-distro-eol",
    .version = VERSION,
    .slug = "rhel",
    .what = "the Red Hat Enterprise Linux release of this host",
    .source = "/etc/os-release",
    .find = lib::eol::os_release,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
