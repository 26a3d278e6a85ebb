// The ping page is served by the scripted HTTP server with the answers an
// FPM pool gives: the text exactly, and the same text with a line break.
// FpmPing asks the ping page of Debian's php-fpm behind nginx.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/fpm.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// GoogleTest builds a new fixture for each test, so each one starts with its own server and an
// empty request list; the count at the end of Answers relies on that.
class FastcgiAlive : public ::testing::Test {
protected:
    // Two paths differ only in the line break after "pong"; the third answers with an error
    // status, to tell a failed fetch from an unexpected text.
    harness::HttpServer fpm{{.extra = {
        {{"request", {{"method", "GET"}, {"path", "/fpm-ping"}}},
         {"answer", {{"body", "pong"}, {"headers", {{"Content-Type", "text/plain"}}}}}},
        {{"request", {{"method", "GET"}, {"path", "/ping-nl"}}},
         {"answer", {{"body", "pong\n"}, {"headers", {{"Content-Type", "text/plain"}}}}}},
        {{"request", {{"method", "GET"}, {"path", "/down"}}}, {"answer", {{"status", 503}, {"body", "busy"}}}},
    }}};
};

TEST_F(FastcgiAlive, Answers) {
    // The expected output includes the performance data. "pong\\n" in these strings is a backslash
    // and an n, the printable form of the line break in the answer.
    const Case cases[] = {
        {"expected answer", {"--url", fpm.url("/fpm-ping")}, "pong|'ping'=0;;;0;3\n", 0},
        {"a line break is not stripped", {"--url", fpm.url("/ping-nl")},
         "pong\\n [WARNING]|'ping'=1;;;0;3\n", 1},
        {"crit severity", {"--url", fpm.url("/ping-nl"), "--severity", "crit"},
         "pong\\n [CRITICAL]|'ping'=2;;;0;3\n", 2},
        {"another expected text", {"--url", fpm.url("/fpm-ping"), "--response", "alive"},
         "pong [WARNING]|'ping'=1;;;0;3\n", 1},
        {"always ok", {"--url", fpm.url("/ping-nl"), "--always-ok"},
         "pong\\n [WARNING] (always ok)|'ping'=1;;;0;3\n", 0},
        {"canned answer", {"--test", "pong,,0"}, "pong|'ping'=0;;;0;3\n", 0},
        // An empty answer has no text of its own to show.
        {"empty answer expected", {"--test", ",,0", "--response", ""},
         "The ping page answered nothing|'ping'=0;;;0;3\n", 0},
    };
    for (const auto& c : cases) harness::check_case("fastcgi-alive", c);
    // Five of the seven cases give --url; the two with --test take their answer from the argument
    // and must not reach the server.
    EXPECT_EQ(fpm.requests().size(), 5U);
}

TEST_F(FastcgiAlive, FetchFailures) {
    // Nothing listens on this port, so the connection fails. The message has to name the host that
    // was asked.
    const auto refused = harness::run_plugin(
        "fastcgi-alive", {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/fpm-ping"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.out.find("127.0.0.1"), std::string::npos) << refused.out;
    // A 503 counts as a failed fetch: its body "busy" is not compared with the expected text, so
    // the result is UNKNOWN (3) and not the WARN (1) of a mismatch.
    const auto status = harness::run_plugin("fastcgi-alive", {"--url", fpm.url("/down")});
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.out.find("503"), std::string::npos) << status.out;
    // The severity must be warn or crit; another word is refused as a wrong argument.
    EXPECT_EQ(harness::run_plugin("fastcgi-alive", {"--severity", "fatal"}).code, 3);
}

// Uses one real pool for the whole suite instead of one per test, since the tests only read from
// it.
class FpmPing : public ::testing::Test {
protected:
    // Static so that the suite hooks can reach it, and a pointer so that the pool starts in
    // SetUpTestSuite and not during the program's static initialization.
    static inline std::unique_ptr<harness::PhpFpm> fpm;
    static void SetUpTestSuite() { fpm = std::make_unique<harness::PhpFpm>(); }
    // Ends the pool when the suite is over; otherwise it would last until static destruction.
    static void TearDownTestSuite() { fpm.reset(); }
};

TEST_F(FpmPing, Ping) {
    const std::string url = fpm->url("/fpm-ping");
    // The real page answers "pong" without a line break. Expecting "pong\n" must therefore fail,
    // and the output then shows the plain "pong" that arrived.
    const Case cases[] = {
        {"the pool answers", {"--url", url}, "pong|'ping'=0;;;0;3\n", 0},
        {"another answer expected", {"--url", url, "--response", "pong\n", "--severity", "crit"},
         "pong [CRITICAL]|'ping'=2;;;0;3\n", 2},
    };
    for (const auto& c : cases) harness::check_case("fastcgi-alive", c);
}

}  // namespace
