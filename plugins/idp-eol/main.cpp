// idp-eol: judges the Keycloak release of an installation against its
// end-of-life date and tells of newer releases.
#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the Keycloak release of an installation reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "version.txt in the installation directory.";

constexpr const char* DEFAULT_PATH = "/opt/keycloak";

constexpr ExtraOption OPTIONS[] = {
    {"", "--path", Field::PATH, "The directory of the Keycloak installation.", DEFAULT_PATH}};
// Keycloak - Version 24.0.4
constexpr VersionFile FILE_{
    .path = "{}/version.txt",
    .pattern = "n (.*)",
    .unreadable_is_not_found = true,
};

constexpr Deliverable DELIVERABLE{
    .name = "idp-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "keycloak",
    .product = "Keycloak",
    .options = OPTIONS,
    .file = &FILE_,
    .not_found = "Keycloak not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
