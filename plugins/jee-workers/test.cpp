/*
 * Runs the jee-workers plugin on stored thread counts and checks the share it prints, its
 * performance data and its exit code. A separate test covers an answer whose thread count is 0 and
 * from which no share can be calculated.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-workers";

harness::RunResult threads(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN, harness::wildfly_read({{"core-service", "platform-mbean"}, {"type", "threading"}}), fixture, std::move(more));
}

TEST(JeeWorkers, DaemonThreadsShare) {
    // 45/60 is 75.0%, OK by default and a warning once the threshold drops to 70. 57/60 is 95.0%
    // and critical, but --always-ok brings the exit code to 0 and leaves the figures alone.
    const harness::WildflyCase cases[] = {
        {"ok", "threads.json", {}, "75.0% used (45/60 threads)|'thread-pct'=75.0%;80;90;0;100 'thread-count'=45;;;0;60\n", 0},
        {"warn", "threads.json", {"--warning", "70"},
         "75.0% used (45/60 threads)|'thread-pct'=75.0%;70;90;0;100 'thread-count'=45;;;0;60\n", 1},
        {"crit, always ok", "busy.json", {"--always-ok"},
         "95.0% used (57/60 threads) (always ok)|'thread-pct'=95.0%;80;90;0;100 'thread-count'=57;;;0;60\n", 0},
        {"no daemons", "no-daemons.json", {}, "0% used (0/60 threads)|'thread-pct'=0%;80;90;0;100 'thread-count'=0;;;0;60\n", 0},
    };
    for (const auto& c : cases) harness::check_case(threads(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

TEST(JeeWorkers, DaemonThreadsWithoutThreadsEndUnknown) {
    // Only the code and a part of the message are compared, so the wording around the exception
    // text may change without breaking this test.
    const auto run = threads("no-threads.json");
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.out.find("\"thread-count\" is 0 in the answer"), std::string::npos) << run.out;
}

}  // namespace
