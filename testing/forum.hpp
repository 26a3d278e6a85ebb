// Shared by the tests of the NodeBB forum plugins: the command line that
// hands a plugin a page as canned output, and a stand-in forum that serves
// one page of the administration API to the right bearer token only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace harness {

inline constexpr const char* FORUM_TOKEN = "s3cret";

// The arguments that give the plugin the fixture `page` of its own folder as
// the API's answer, followed by `more`.
inline std::vector<std::string> canned_page(std::string_view plugin, std::string_view page,
                                            std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--token", FORUM_TOKEN, "--test", fixture(plugin, page) + ",,0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A forum at <server>/forum whose page `path` is the file `body`, for the
// bearer token FORUM_TOKEN (any other token gets 401).
class Forum {
public:
    Forum(std::string_view path, const std::string& body)
        : server_({.extra = {{"request", {{"path", "/forum" + std::string(path)}}},
                             {"auth", {{"bearer", FORUM_TOKEN}}},
                             {"answer", {{"body_file", body}}}}}) {}

    // --url and --token of the forum, followed by `more`.
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--url", server_.url("/forum"), "--token", FORUM_TOKEN};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    [[nodiscard]] const HttpServer& server() const { return server_; }

private:
    HttpServer server_;
};

// The plugin gives the same output for `page` (a fixture of its own folder
// without ages in its output) served by the forum at `path` as it gives for
// the page as canned output.
inline void check_served(std::string_view plugin, std::string_view path, std::string_view page) {
    const Forum forum(path, fixture(plugin, page));
    const RunResult served = run_plugin(plugin, forum.args());
    const RunResult canned = run_plugin(plugin, canned_page(plugin, page));
    EXPECT_EQ(served.out, canned.out) << plugin;
    EXPECT_EQ(served.code, canned.code) << plugin;
    EXPECT_EQ(served.err, "") << plugin;
    ASSERT_EQ(forum.server().requests().size(), 1u) << plugin;
    EXPECT_EQ(forum.server().requests()[0].path, "/forum" + std::string(path)) << plugin;
}

}  // namespace harness
