// tuned-adm is a fake tool.
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

// Each case scripts one answer of tuned-adm, runs the plugin and compares the output and the exit
// code: 0 for a match or with --always-ok, 1 for another profile, 3 when the tool gives no answer.
TEST(TuningPreset, ProfileAgainstTheExpectedOne) {
    const struct {
        const char* name;
        std::string answer;
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {"the default", "Current active profile: virtual-guest\n", {}, "tuned profile is \"virtual-guest\" (as expected).\n", 0},
        {"case does not matter", "Current active profile: Throughput-Performance\n", {"--profile", "throughput-PERFORMANCE"},
         "tuned profile is \"throughput-performance\" (as expected).\n", 0},
        {"another profile", "Current active profile: balanced\n", {},
         "tuned profile is \"balanced\", but supposed to be \"virtual-guest\".\n", 1},
        {"tuned not running", "No current active profile.\n", {},
         "tuned profile is \"no current active profile.\", but supposed to be \"virtual-guest\".\n", 1},
        {"always ok", "Current active profile: balanced\n", {"--always-ok", "--profile", "Latency-Performance"},
         "tuned profile is \"balanced\", but supposed to be \"Latency-Performance\". (always ok)\n", 0},
    };
    for (const auto& c : cases) {
        harness::FakeTools tools;
        // The reply is tied to the one argument "active", the call the plugin makes. The tools are
        // built anew in each round, so no answer carries over to the next case.
        tools.replies("tuned-adm", {{.args = {"active"}, .out = c.answer}});
        harness::check_case("tuning-preset", {c.name, c.args, c.out, c.code}, tools.options());
    }
    // With no reply scripted the plugin has no profile to compare and must stop with code 3.
    harness::FakeTools none;
    harness::check_case("tuning-preset", {"no tuned-adm", {}, "tuned is not applicable to your system.\n", 3},
                        none.options(true));
}

}  // namespace
