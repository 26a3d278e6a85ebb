// wikiengine-eol: judges the MediaWiki release of an installation against its
// end-of-life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024030801";

constexpr eol::Deliverable ROW = {
    .name = "wikiengine-eol",
    .version = VERSION,
    .slug = "mediawiki",
    .product = "MediaWiki",
    .what = "the MediaWiki release of an installation",
    .source = "includes/Defines.php: define( 'MW_VERSION', '1.41.1' );",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The MediaWiki file that defines MW_VERSION.",
                            "/var/www/html/wiki/includes/Defines.php"}},
    .file = {.path = "{}", .pattern = R"(,\W?'(.*)')", .unreadable_is_not_found = true},
    .not_found = "MediaWiki `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
