#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-heap";

// The memory request's answer served from `fixture`.
harness::RunResult heap(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN, harness::wildfly_read({{"core-service", "platform-mbean"}, {"type", "memory"}}), fixture, std::move(more));
}

TEST(JeeHeap, UsedAndCommittedShares) {
    const std::string warn_perf =
        "|'heap-used-percent'=85.0%;80;90;0;100 'heap-committed-percent'=87.0%;80;90;0;100 "
        "'heap-used'=850000000B;;;0;1000000000 'heap-max'=1000000000B;;;0;1000000000 "
        "'heap-committed'=870000000B;;;0;1000000000 'non-heap-used-percent'=85.0%;80;90;0;100 "
        "'non-heap-committed-percent'=88.0%;80;90;0;100 'non-heap-used'=170000000B;;;0;200000000 "
        "'non-heap-max'=200000000B;;;0;200000000 'non-heap-committed'=176000000B;;;0;200000000\n";
    const harness::WildflyCase cases[] = {
        // Two decimals; a non-heap max of -1 (no limit) gives negative shares, which never alert.
        {"ok, no non-heap limit", "ok.json", {},
         "Heap used: 33.33% (341.3MiB of 1.0GiB), Heap committed: 50.0% (512.0MiB of 1.0GiB), "
         "Non-Heap used: -5242880000.0% (50.0MiB of -1.0B), Non-Heap committed: -6291456000.0% (60.0MiB of -1.0B)"
         "|'heap-used-percent'=33.33%;80;90;0;100 'heap-committed-percent'=50.0%;80;90;0;100 "
         "'heap-used'=357913941B;;;0;1073741824 'heap-max'=1073741824B;;;0;1073741824 "
         "'heap-committed'=536870912B;;;0;1073741824 'non-heap-used-percent'=-5242880000.0%;80;90;0;100 "
         "'non-heap-committed-percent'=-6291456000.0%;80;90;0;100 'non-heap-used'=52428800B;;;0;-1 "
         "'non-heap-max'=-1B;;;0;-1 'non-heap-committed'=62914560B;;;0;-1\n",
         0},
        {"warn", "warn.json", {},
         "Heap used: 85.0% (810.6MiB of 953.7MiB) [WARNING], Heap committed: 87.0% (829.7MiB of 953.7MiB) [WARNING], "
         "Non-Heap used: 85.0% (162.1MiB of 190.7MiB) [WARNING], Non-Heap committed: 88.0% (167.8MiB of 190.7MiB) "
         "[WARNING]" + warn_perf,
         1},
        {"always ok", "warn.json", {"--always-ok"},
         "Heap used: 85.0% (810.6MiB of 953.7MiB) [WARNING], Heap committed: 87.0% (829.7MiB of 953.7MiB) [WARNING], "
         "Non-Heap used: 85.0% (162.1MiB of 190.7MiB) [WARNING], Non-Heap committed: 88.0% (167.8MiB of 190.7MiB) "
         "[WARNING] (always ok)" + warn_perf,
         0},
        {"crit", "crit.json", {"--warning", "50", "--critical", "94.5"},
         "Heap used: 95.0% (906.0MiB of 953.7MiB) [CRITICAL], Heap committed: 99.0% (944.1MiB of 953.7MiB) [CRITICAL], "
         "Non-Heap used: 95.0% (181.2MiB of 190.7MiB) [CRITICAL], Non-Heap committed: 99.0% (188.8MiB of 190.7MiB) "
         "[CRITICAL]|'heap-used-percent'=95.0%;50;94.5;0;100 'heap-committed-percent'=99.0%;50;94.5;0;100 "
         "'heap-used'=950000000B;;;0;1000000000 'heap-max'=1000000000B;;;0;1000000000 "
         "'heap-committed'=990000000B;;;0;1000000000 'non-heap-used-percent'=95.0%;50;94.5;0;100 "
         "'non-heap-committed-percent'=99.0%;50;94.5;0;100 'non-heap-used'=190000000B;;;0;200000000 "
         "'non-heap-max'=200000000B;;;0;200000000 'non-heap-committed'=198000000B;;;0;200000000\n",
         2},
    };
    for (const auto& c : cases) harness::check_case(heap(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

TEST(JeeHeap, UnusableAnswersEndUnknown) {
    const auto no_max = heap("no-max.json");
    EXPECT_EQ(no_max.code, 3);
    EXPECT_NE(no_max.out.find("\"heap-ram-utilisation.max\" is 0 in the answer"), std::string::npos) << no_max.out;

    // A threshold that is no number is refused where it is read.
    harness::check_usage_error(heap("warn.json", {"--warning", "eighty"}), "jee-heap",
                               "argument --warning: invalid float value: 'eighty'");
}

}  // namespace
