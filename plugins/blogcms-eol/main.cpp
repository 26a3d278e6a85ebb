// blogcms-eol: judges the WordPress release of an installation against its
// end-of-life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "blogcms-eol",
    .version = VERSION,
    .slug = "wordpress",
    .product = "WordPress",
    .what = "the WordPress release of an installation",
    .source = "wp-includes/version.php",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The directory of the WordPress installation.",
                            "/var/www/html/wordpress"}},
    .file = {.path = "{}/wp-includes/version.php",
             .pattern = R"(wp_version\s*=\s*\'(.*)\')",
             .no_match = "Unable to get WordPress version information."},
    .not_found = "WordPress not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
