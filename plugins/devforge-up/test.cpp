/*
 * Runs the plugin as a whole, against a scripted HTTP server and then against a canned answer, and
 * compares the complete output and the exit code with literal texts. The live cases separate an
 * unhealthy text, which is judged, from a failed fetch, which ends with 3.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "devforge-up";
constexpr const char* UP =
    "The GitLab application server is processing requests, but this does not mean that the database or other "
    "services are ready.";
constexpr const char* PROBLEM = "The GitLab application server seems to have a problem.";

TEST(DevforgeUp, JudgesTheWholeAnswer) {
    // No route exists for /gone: the 404 case depends on that, so don't script one here.
    harness::HttpServer server({.extra = nlohmann::ordered_json::array({
                                    {{"request", {{"path", "/ok"}}}, {"answer", {{"body", "GitLab OK"}}}},
                                    {{"request", {{"path", "/ok-nl"}}}, {"answer", {{"body", "GitLab OK\n"}}}},
                                    {{"request", {{"path", "/down"}}},
                                     {"answer", {{"status", 503}, {"body", "GitLab Not OK"}}}},
                                    {{"request", {{"path", "/down-ok"}}},
                                     {"answer", {{"status", 503}, {"body", "GitLab OK"}}}},
                                })});
    // The two 503 cases differ in their body. "GitLab Not OK" is still judged as an answer and
    // follows --severity, while "GitLab OK" with a 503 ends as an HTTP error with code 3, which
    // --always-ok does not turn into 0.
    const harness::Case cases[] = {
        {"up", {"--url", server.url("/ok")}, std::string(UP) + "|'devforge-up'=0;;;0;3\n", 0},
        {"a line break after the text", {"--url", server.url("/ok-nl")},
         std::string(PROBLEM) + "|'devforge-up'=1;;;0;3\n", 1},
        {"503", {"--url", server.url("/down"), "--severity", "crit"},
         std::string(PROBLEM) + "|'devforge-up'=2;;;0;3\n", 2},
        {"503 that reads as healthy", {"--url", server.url("/down-ok"), "--always-ok"},
         "HTTP error \"503 Service Unavailable\" while fetching " + server.url("/down-ok") + "\n", 3},
        {"404", {"--url", server.url("/gone")},
         "HTTP error \"404 Not Found\" while fetching " + server.url("/gone") + "\n", 3},
        {"bad scheme", {"--url", "file:///etc/passwd"},
         "--url parameter has to start with \"http://\" or https://\".\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(DevforgeUp, Canned) {
    harness::TempDir dir;
    // A healthy text stays at state 0 although --severity is crit, and the "(always ok)" mark
    // appears even when there was no problem to cover.
    harness::check_case(PLUGIN, {"canned", {"--test", dir.write("a.txt", "GitLab OK") + ",,0", "--always-ok",
                                            "--severity", "crit"},
                                 std::string(UP) + " (always ok)|'devforge-up'=0;;;0;3\n", 0});
}

}  // namespace
