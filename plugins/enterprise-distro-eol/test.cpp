// enterprise-distro-eol with /etc/os-release from fixtures/, bind-mounted in
// a mount namespace of the run's own.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "enterprise-distro-eol";

TEST(EnterpriseDistroEol, ReleaseFromOsRelease) {
    // The first case depends on the built-in table, so a newer 9.x release there changes its
    // expected text. The second seeds its own cycles with dates in 2999, which keeps it from
    // turning into a warning as time passes.
    const struct {
        const char* fixture;
        const char* cycles;  // cached, or nullptr for the built-in table
        std::string out;
        int code;
    } cases[] = {
        {"rhel-7.9", nullptr,
         "Red Hat Enterprise Linux Server 7.9 (Maipo) (EOL 2024-06-30 -30d [WARNING], major 9.4 "
         "available)|'enterprise-distro-eol'=7.9;;;0;\n",
         1},
        {"rhel-8.8", R"([{"cycle": "9", "eol": "2999-05-31", "latest": "9.4"},
                        {"cycle": "8", "eol": "2999-05-31", "latest": "8.10"}])",
         "Red Hat Enterprise Linux 8.8 (Ootpa) (EOL 2999-05-31 -30d, major 9.4 available, minor 8.10 "
         "available)|'enterprise-distro-eol'=8.8;;;0;\n",
         0},
    };
    for (const auto& c : cases) {
        // A fresh setup for each case, so cycles seeded for one cannot reach another.
        harness::EolSetup eol;
        if (c.cycles) eol.seed("rhel", c.cycles);
        auto options = eol.options();
        // The fixture takes the place of the host's own file, which makes the result independent
        // of the machine running the test.
        options.binds = {{harness::fixture(PLUGIN, c.fixture), "/etc/os-release"}};
        harness::check_case(PLUGIN, {c.fixture, {}, c.out, c.code}, options);
    }
}

}  // namespace
