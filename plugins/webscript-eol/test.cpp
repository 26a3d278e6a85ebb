// webscript-eol against this host's php and stub programs.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

// The tests feed the plugin a PHP version, from the real program or from a stub that echoes a
// banner, and compare the whole output and exit code. An EolSetup supplies the stubs, the seeded
// release list and the run options, so the verdict does not depend on the current release data.
constexpr const char* PLUGIN = "webscript-eol";

TEST(WebscriptEol, ThisHostsPhp) {
    const auto real = harness::run("/usr/bin/php", {"--version"});
    ASSERT_TRUE(real.out.starts_with("PHP ")) << real.out;
    // Skips the four characters of "PHP " and stops at the first space, hyphen or newline: "PHP
    // 8.2.7 (cli)" gives "8.2.7", and the next line cuts that to the cycle "8.2".
    const std::string version = real.out.substr(4, real.out.find_first_of(" -\n", 4) - 4);
    const std::string cycle = version.substr(0, version.rfind('.'));

    harness::EolSetup eol;
    // The latest release equals the installed one and the end of life is far off, so neither an
    // update notice nor a warning appears.
    eol.seed("php", json::array({{{"cycle", cycle}, {"eol", "2999-12-31"}, {"latest", version}}}).dump());
    harness::check_case(
        PLUGIN,
        {"default path", {}, "PHP v" + version + " (EOL 2999-12-31 -30d)|'webscript-eol'=" + harness::perf_value(version) + ";;;0;\n", 0},
        eol.options());
}

TEST(WebscriptEol, StubsAndTheBuiltInTable) {
    harness::EolSetup eol;
    const std::string ubuntu = eol.stub("php81", "echo 'PHP 8.1.2-1ubuntu2.14 (cli) (built: Aug 18 2023 11:41:11) (NTS)'\n");
    const std::string php74 = eol.stub("php74", "echo 'PHP 7.4.33 (cli) (built: Nov  8 2022 11:33:53) ( NTS )'\n");
    // Lacks a three-part version number, so the plugin reports it just like a missing program.
    const std::string nothing = eol.stub("nothing", "echo 'PHP 8 (cli)'\n");
    eol.seed("php", R"([{"cycle": "8.3", "eol": "2999-12-31", "latest": "8.3.7"},
                        {"cycle": "8.1", "eol": "2000-01-01", "latest": "8.1.27"}])");
    const Case cases[] = {
        {"distribution build",
         {"--path", ubuntu},
         "PHP v8.1.2 (EOL 2000-01-01 -30d [WARNING], minor 8.3.7 available, patch 8.1.27 available)|'webscript-eol'=8.12;;;0;\n",
         1},
        {"not in the cached list",
         {"--path", php74},
         "PHP v7.4.33 (version 7.4.33 unknown)|'webscript-eol'=7.433;;;0;\n",
         3},
        {"no version", {"--path", nothing}, "PHP `" + nothing + "` not found.\n", 3},
        {"missing program", {"--path", "/nonexistent/php"}, "PHP `/nonexistent/php` not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());

    // Nothing is seeded here, so the built-in table decides: 7.4.33, unknown above with exit code
    // 3, now has an end-of-life date and gives 1.
    harness::EolSetup offline;
    harness::check_case(PLUGIN,
                        {"built-in table",
                         {"--path", php74},
                         "PHP v7.4.33 (EOL 2022-11-28 -30d [WARNING], major 8.3.7 available)|'webscript-eol'=7.433;;;0;\n",
                         1},
                        offline.options());
}

}  // namespace
