// blogcms-eol against WordPress installations in fixtures/<case>/.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "blogcms-eol";

// Gives the fixture directory of the named case, which stands for the installation's root.
std::string installation(const char* name) { return harness::fixture(PLUGIN, name); }

TEST(BlogcmsEol, VersionFromVersionPhp) {
    harness::EolSetup eol;
    // This directory is not created, so opening version.php below it fails with the system's own
    // message.
    const std::string missing = eol.dir() + "/none";
    // An empty version still matches the plugin's pattern and is reported as not found; a file
    // without the assignment gets the other message. In the performance data 6.4.3 becomes 6.43,
    // as only the first dot is kept.
    const Case cases[] = {
        {"built-in table",
         {"--path", installation("6.4.3")},
         "WordPress v6.4.3 (EOL 2024-04-02 -30d [WARNING], minor 6.5.3 available, patch 6.4.4 "
         "available)|'blogcms-eol'=6.43;;;0;\n",
         1},
        {"empty version", {"--path", installation("empty-version")}, "WordPress not found.\n", 3},
        {"no version", {"--path", installation("no-version")}, "Unable to get WordPress version information.\n", 3},
        {"no installation",
         {"--path", missing},
         "I/O error \"No such file or directory\" while opening or reading " + missing + "/wp-includes/version.php\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

}  // namespace
