// wikiengine-eol against MediaWiki's includes/Defines.php in fixtures/.
// MediaWiki is not in the built-in table.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "wikiengine-eol";

TEST(WikiengineEol, VersionFromDefinesPhp) {
    harness::EolSetup eol;
    const std::string defines = harness::fixture(PLUGIN, "Defines.php");
    const std::string no_version = harness::fixture(PLUGIN, "no-version.php");
    const Case cases[] = {
        {"product unknown without network",
         {"--path", defines},
         "MediaWiki v1.41.1 (product " + eol.product("mediawiki") + " unknown)|'wikiengine-eol'=1.411;;;0;\n",
         3},
        {"no such file",
         {"--path", eol.dir() + "/Defines.php"},
         "MediaWiki `" + eol.dir() + "/Defines.php` not found.\n",
         3},
        {"default path", {}, "MediaWiki `/var/www/html/wiki/includes/Defines.php` not found.\n", 3},
        {"no version in the file",
         {"--path", no_version},
         "std::runtime_error: \",\\W?'(.*)'\" does not match in " + no_version + "\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());

    eol.seed("mediawiki", R"([{"cycle": "1.42", "eol": "2999-06-30", "latest": "1.42.1"},
                              {"cycle": "1.41", "eol": "2000-12-31", "latest": "1.41.2"}])");
    harness::check_case(PLUGIN,
                        {"cached",
                         {"--path", defines},
                         "MediaWiki v1.41.1 (EOL 2000-12-31 -30d [WARNING], minor 1.42.1 available, patch 1.41.2 "
                         "available)|'wikiengine-eol'=1.411;;;0;\n",
                         1},
                        eol.options());
}

}  // namespace
