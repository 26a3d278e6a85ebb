// idp-eol against Keycloak installations in fixtures/<case>/.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "idp-eol";

// The cases separate two failures: a directory without version.txt counts as "not found", while a
// version.txt in which the pattern finds nothing is an error that names the file. Both end with
// exit code 3.
TEST(IdpEol, VersionFromVersionTxt) {
    harness::EolSetup eol;
    // Kept in a variable because the path is both an argument and part of the expected message.
    const std::string bare = harness::fixture(PLUGIN, "bare");
    const Case cases[] = {
        {"built-in table",
         {"--path", harness::fixture(PLUGIN, "22.0.1")},
         "Keycloak v22.0.1 (EOL 2023-11-16 -30d [WARNING], major 24.0.4 available, patch 22.0.5 "
         "available)|'idp-eol'=22.01;;;0;\n",
         1},
        {"no installation", {"--path", eol.dir()}, "Keycloak not found.\n", 3},
        {"default path", {}, "Keycloak not found.\n", 3},
        {"no version in the file",
         {"--path", bare},
         "std::runtime_error: \"n (.*)\" does not match in " + bare + "/version.txt\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

}  // namespace
