/*
 * Runs the GitLab liveness plugin and compares its whole output and exit code, first on answers
 * read from files through --test and then on answers of a local HTTP server. The file cases cover
 * how the JSON is judged; the server cases add the HTTP status, which can overrule a body that
 * looks fine. The last test feeds it an answer that is small to send but large to decode.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "devforge-alive";
constexpr const char* ALIVE = "The GitLab application server is running. No Rails Controllers are deadlocked.";

// The metric repeats the state as a number, so "deadlock" with --severity crit gives both
// 'devforge-alive'=2 and exit code 2. Under --always-ok both stay 0.
TEST(DevforgeAlive, CannedAnswers) {
    harness::TempDir dir;
    int files = 0;
    // Each call writes a file of its own (1.json, 2.json and so on). The array of cases is built
    // in full before the first run, so a shared name would leave only the last answer for all of
    // them.
    auto answer = [&](const char* text) { return dir.write(std::to_string(++files) + ".json", text) + ",,0"; };
    const harness::Case cases[] = {
        {"alive", {"--test", answer(R"({"status": "ok"})")}, std::string(ALIVE) + "|'devforge-alive'=0;;;0;3\n", 0},
        {"alive, always ok", {"--test", answer(R"({"status": "ok"})"), "--always-ok"},
         std::string(ALIVE) + " (always ok)|'devforge-alive'=0;;;0;3\n", 0},
        {"error", {"--test", answer(R"({"status": "ok", "error": "deadlock"})"), "--severity", "crit"},
         "deadlock|'devforge-alive'=2;;;0;3\n", 2},
        {"neither", {"--test", answer(R"({"hello": "world"})")}, "Unknown error.|'devforge-alive'=3;;;0;3\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    // Text that is no JSON at all ends UNKNOWN as well; its message is left open.
    EXPECT_EQ(harness::run_plugin(PLUGIN, {"--test", answer("not json")}).code, 3);
}

// A 503 is trusted only as far as its body names a failure. "failed" gives a warning by default,
// and a message replaces the general sentence. A body that says "ok" or has no known key ends
// UNKNOWN with the HTTP error, so a 503 can't pass as alive.
TEST(DevforgeAlive, FailedProbeAnswered503) {
    harness::HttpServer server({.extra = nlohmann::ordered_json::array({
                                    {{"request", {{"path", "/ok"}}}, {"answer", {{"json", {{"status", "ok"}}}}}},
                                    {{"request", {{"path", "/failed"}}},
                                     {"answer", {{"status", 503}, {"json", {{"status", "failed"}}}}}},
                                    {{"request", {{"path", "/failed-why"}}},
                                     {"answer", {{"status", 503},
                                                 {"json", {{"status", "failed"}, {"message", "Rails is stuck"}}}}}},
                                    {{"request", {{"path", "/healthy"}}},
                                     {"answer", {{"status", 503},
                                                 {"body", R"({"status":"ok","cache_check":[{"status":"ok"}],)"
                                                          R"("db_check":[{"status":"ok"}]})"}}}},
                                    {{"request", {{"path", "/unread"}}},
                                     {"answer", {{"status", 503}, {"json", {{"hello", "world"}}}}}},
                                })});
    // No route exists for /none, which makes the server answer 404.
    const harness::Case cases[] = {
        {"alive", {"--url", server.url("/ok")}, std::string(ALIVE) + "|'devforge-alive'=0;;;0;3\n", 0},
        {"failed", {"--url", server.url("/failed")},
         "The GitLab application server reported the status \"failed\".|'devforge-alive'=1;;;0;3\n", 1},
        {"failed with a message", {"--url", server.url("/failed-why"), "--severity", "crit"},
         "Rails is stuck|'devforge-alive'=2;;;0;3\n", 2},
        {"503 that reads as healthy", {"--url", server.url("/healthy")},
         "HTTP error \"503 Service Unavailable\" while fetching " + server.url("/healthy") + "\n", 3},
        {"503 of no known shape", {"--url", server.url("/unread")},
         "HTTP error \"503 Service Unavailable\" while fetching " + server.url("/unread") + "\n", 3},
        {"missing", {"--url", server.url("/none")},
         "HTTP error \"404 Not Found\" while fetching " + server.url("/none") + "\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// An answer that takes more than the budget to decode ends naming its URL.
TEST(DevforgeAlive, AnswerTooLargeToDecode) {
    // The text starts with one empty string in three bytes and grows by three bytes a turn, so it
    // stops at 1500000 bytes with 500000 strings. Each becomes a JSON value of its own in memory,
    // and that takes the decoder over its budget although the body itself is far below it.
    std::string many = "[\"\"";
    while (many.size() < 1500000) many += ",\"\"";
    harness::HttpServer server({.extra = nlohmann::ordered_json::array({
                                    {{"request", {{"path", "/many"}}}, {"answer", {{"body", many + "]"}}}},
                                })});
    harness::check_case(PLUGIN, {"too large", {"--url", server.url("/many")},
                                 "The answer of " + server.url("/many") + " takes more than 36 MiB to decode\n", 3});
}

}  // namespace
