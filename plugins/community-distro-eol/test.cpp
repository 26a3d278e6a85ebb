// community-distro-eol with /etc/os-release from fixtures/ (bind-mounted in
// a mount namespace of the run's own) and with this host's own.
#include <gtest/gtest.h>

#include <string>

#include "lib/io/disk.hpp"
#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "community-distro-eol";

TEST(CommunityDistroEol, ReleaseFromOsRelease) {
    // With the offset of -30 days the warning starts on 2024-04-21, ahead of the end of life on
    // 2024-05-21. An empty os-release yields no version number, and the resulting exception is
    // printed with its type and exits 3.
    const struct {
        const char* fixture;
        std::string out;
        int code;
    } cases[] = {
        {"fedora-38",
         "Fedora Linux 38 (Workstation Edition) (EOL 2024-05-21 -30d [WARNING], major 40 "
         "available)|'community-distro-eol'=38.0;;;0;\n",
         1},
        {"empty", "std::invalid_argument: no number in the version text ''\n", 3},
    };
    for (const auto& c : cases) {
        harness::EolSetup eol;
        auto options = eol.options();
        // Puts the fixture in place of the host's file for this run, so the result does not depend
        // on the machine.
        options.binds = {{harness::fixture(PLUGIN, c.fixture), "/etc/os-release"}};
        harness::check_case(PLUGIN, {c.fixture, {}, c.out, c.code}, options);
    }
}

TEST(CommunityDistroEol, ThisHost) {
    auto vars = lib::disk::read_env("/etc/os-release");
    ASSERT_TRUE(vars.ok) << vars.error;
    // The expected text is built from the host's own file, so the test adapts to the system it
    // runs on.
    const std::string system = vars.value["NAME"] + " " + vars.value["VERSION"];
    harness::EolSetup eol;
    // Cycle 1 is the only release known here, so the host's version is not found and the run ends
    // with 3.
    eol.seed("fedora", R"([{"cycle": "1", "eol": "2999-01-01", "latest": "1"}])");
    harness::check_case(PLUGIN,
                        {"not Fedora",
                         {},
                         system + " (version " + system + " unknown)|'community-distro-eol'=" +
                             harness::perf_value(system) + ";;;0;\n",
                         3},
                        eol.options());
}

}  // namespace
