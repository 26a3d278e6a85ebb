#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/run.hpp"
#include "testing/server.hpp"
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

// Through a socks proxy (libcurl's route) the digest rounds keep the rules
// of a direct request: the server's challenge is answered, but one that
// would put a control byte into the answer is not, and the server's 401
// stands.
TEST(JeeHeap, DigestThroughASocksProxy) {
    harness::SocksProxy socks;
    harness::RunOptions through{.env = {{"http_proxy", socks.url()}},
                                .unset = {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}};
    harness::Wildfly wildfly;
    wildfly.answer(harness::wildfly_read({{"core-service", "platform-mbean"}, {"type", "memory"}}),
                   harness::fixture(PLUGIN, "ok.json"));
    const auto answered = harness::run_plugin(PLUGIN, wildfly.args(), through);
    EXPECT_EQ(answered.code, 0) << answered.out;
    EXPECT_TRUE(answered.out.starts_with("Heap used: 33.33% ")) << answered.out;
    EXPECT_EQ(wildfly.operations().size(), 1u);
    EXPECT_FALSE(socks.targets().empty());

    for (const char* challenge : {"Digest realm=\"r\", nonce=\"n\x01\", qop=\"auth\"",
                                  "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x7f\", qop=\"auth\""}) {
        std::vector<std::string> heads;
        harness::RawPeer server([&](int fd) {
            heads.push_back(harness::read_head(fd));
            harness::send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + std::string(challenge) +
                                      "\r\nContent-Length: 0\r\n\r\n");
        });
        const std::string url = server.url("");
        const auto r = harness::run_plugin(PLUGIN, {"--url", url, "--username", "u", "--password", "p"}, through);
        const std::string refused = "HTTP error \"401 Unauthorized\" while fetching " + url + "/management\n";
        harness::check_case(r, {challenge, {}, refused, 3});
        ASSERT_EQ(heads.size(), 1u) << challenge;
        EXPECT_TRUE(std::none_of(heads[0].begin(), heads[0].end(), [](char c) { return c == '\x01' || c == '\x7f'; }))
            << heads[0];
    }
}

}  // namespace
