// idp-eol: judges the Keycloak release of an installation against its end-of-
// life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "idp-eol",
    .version = VERSION,
    .slug = "keycloak",
    .product = "Keycloak",
    .what = "the Keycloak release of an installation",
    .source = "version.txt in the installation directory (Keycloak - Version 24.0.4)",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The directory of the Keycloak installation.",
                            "/opt/keycloak"}},
    .file = {.path = "{}/version.txt", .pattern = "n (.*)", .unreadable_is_not_found = true},
    .not_found = "Keycloak not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
