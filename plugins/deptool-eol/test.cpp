// deptool-eol against this host's composer and stub programs. composer is
// not in the built-in table: without the API and a cache entry its product
// is unknown.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "deptool-eol";

// The expected version is read from the composer on this host, so the test holds for whatever
// release is installed. An unknown product ends UNKNOWN, and --always-ok turns the same finding
// into exit code 0.
TEST(DeptoolEol, ThisHostsComposerWithoutNetwork) {
    const auto real = harness::run("/usr/bin/composer", {"--version"});
    const size_t at = real.out.find("version ");
    ASSERT_NE(at, std::string::npos) << real.out;
    // "version " is eight characters long. In "Composer version 2.7.1 2024-02-09" it starts at 9,
    // the number at 17 and the next blank is at 22, which leaves the five characters "2.7.1".
    const std::string version = real.out.substr(at + 8, real.out.find_first_of(" \n", at + 8) - at - 8);

    harness::EolSetup eol;
    harness::check_case(PLUGIN,
                        {"product unknown",
                         {},
                         "composer v" + version + " (product " + eol.product("composer") + " unknown)|'deptool-eol'=" +
                             harness::perf_value(version) + ";;;0;\n",
                         3},
                        eol.options());
    harness::check_case(PLUGIN,
                        {"always ok",
                         {"--always-ok"},
                         "composer v" + version + " (product " + eol.product("composer") +
                             " unknown) (always ok)|'deptool-eol'=" + harness::perf_value(version) + ";;;0;\n",
                         0},
                        eol.options());
}

TEST(DeptoolEol, CachedCycles) {
    harness::EolSetup eol;
    // The seeded entry gives the plugin two cycles to judge by without a network. Version 2.7.1
    // falls into 2.7, where --check-patch turns the waiting patch into a warning; 2.2 falls into
    // the older cycle and is told of 2.7.6 and 2.2.23 while staying OK.
    eol.seed("composer", R"([{"cycle": "2.7", "eol": "2999-01-01", "latest": "2.7.6"},
                             {"cycle": "2.2", "eol": "2999-12-31", "latest": "2.2.23"}])");
    const std::string full = eol.stub("full", "echo 'Composer version 2.7.1 2024-02-09 15:26:28'\n");
    const std::string two = eol.stub("two", "echo 'Composer version 2.2 2022-01-01'\n");
    // The plugin's pattern wants an "n" and a blank before the number, as in "version 2.7.1". Here
    // an "r" stands there, so nothing matches.
    const std::string none = eol.stub("none", "echo 'Composer 2.7.1'\n");
    const Case cases[] = {
        {"three numbers",
         {"--path", full, "--check-patch"},
         "composer v2.7.1 (EOL 2999-01-01 -30d, patch 2.7.6 available [WARNING])|'deptool-eol'=2.71;;;0;\n",
         1},
        {"two numbers",
         {"--path", two},
         "composer v2.2 (EOL 2999-12-31 -30d, minor 2.7.6 available, patch 2.2.23 available)|'deptool-eol'=2.2;;;0;\n",
         0},
        {"no version", {"--path", none}, "composer `" + none + "` not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

}  // namespace
