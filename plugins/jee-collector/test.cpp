#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-collector";

harness::RunResult collectors(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN, harness::wildfly_read({{"core-service", "platform-mbean"}, {"type", "garbage-collector"}}, true), fixture, std::move(more));
}

TEST(JeeCollector, CollectorsInTheAnswersOrderAlwaysOk) {
    harness::check_case(
        collectors("collectors.json"),
        {"collectors", {},
         "G1 Young Generation: CollectionCount 1.2M, CollectionTime 1m 38s; "
         "G1 Concurrent GC: CollectionCount 12.0, CollectionTime 250ms; "
         "G1 Old Generation: CollectionCount 0.0, CollectionTime"
         "|'garbage-collector-G1 Young Generation-collection-time'=98765ms;;;0; "
         "'garbage-collector-G1 Young Generation-collection-count'=1234567c;;;0; "
         "'garbage-collector-G1 Concurrent GC-collection-time'=250ms;;;0; "
         "'garbage-collector-G1 Concurrent GC-collection-count'=12c;;;0; "
         "'garbage-collector-G1 Old Generation-collection-time'=0ms;;;0; "
         "'garbage-collector-G1 Old Generation-collection-count'=0c;;;0;\n",
         0});
    // A JVM without a collector reports nothing: no OK for it.
    harness::check_case(collectors("none.json"),
                        {"no collectors", {}, "The answer names no garbage collector (\"result.name\" holds none).\n", 3});
}

// Without --always-ok a failed operation is UNKNOWN.
TEST(JeeCollector, FailedOperationIsUnknown) {
    harness::check_case(collectors("failed.json"),
                        {"failed", {},
                         "Error fetching data: \"{\"outcome\":\"failed\",\"failure-description\":\"Management resource "
                         "'[(\\\"core-service\\\" => \\\"platform-mbean\\\")]' not found\",\"rolled-back\":true}\"\n",
                         3});
    const auto refused = collectors("collectors.json", {"--always-ok"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("unrecognized arguments: --always-ok"), std::string::npos) << refused.err;
}

}  // namespace
