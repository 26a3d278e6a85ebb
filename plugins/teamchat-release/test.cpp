/*
 * Runs the release plugin against one local server that plays both the chat server and GitHub. The
 * fixture sets the installed version, and a list of prepared answers sets what the release lookups
 * return. Each run gets a temporary directory for the release cache, so whether two runs share a
 * cache depends on whether they share that directory. Counting the lookups then shows if an answer
 * came from the cache or from the server.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"
#include "testing/teamchat.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "teamchat-release";
constexpr const char* RELEASES = "/repos/RocketChat/Rocket.Chat/releases/latest";

// The Rocket.Chat stand-in with the statistics fixture `installed`, which
// also serves GitHub's latest release with the answers given.
class Server {
public:
    Server(const char* installed, json answers)
        : chat(harness::fixture(PLUGIN, installed)) {
        // The answers are given out in order, one per lookup, and the last one repeats once the
        // list is used up.
        chat.server().add({{"request", {{"path", RELEASES}}}, {"answers", std::move(answers)}});
    }
    // A run against it, with GitHub on it and TMPDIR (the release cache) `dir`.
    [[nodiscard]] harness::RunOptions options(const harness::TempDir& dir) const {
        // The environment variable sends the plugin's GitHub requests to this server, so the tests
        // need no network.
        return {.env = {{"QMP_GITHUB_API_URL", chat.server().url("")}}, .tmpdir = dir.path()};
    }
    // Runs that were answered from the cache do not add to this count.
    [[nodiscard]] std::size_t lookups() const { return chat.requests(RELEASES).size(); }

    harness::TeamChat chat;
};

// An answer in the form of GitHub's latest release, cut down to three fields.
json release(const char* tag) { return {{"json", {{"tag_name", tag}, {"name", tag}, {"prerelease", false}}}}; }

TEST(TeamchatRelease, InstalledAgainstTheLatestRelease) {
    // Pairs the statistics fixture with the run expected from it; the args in run are only the
    // extra ones, as the login arguments are added in the loop.
    struct Case {
        const char* installed;
        harness::Case run;
    };
    const Case cases[] = {
        {"6.5.0.json", {"up to date, no always-ok suffix", {"--always-ok"}, "Rocket.Chat v6.5.0 is up to date\n", 0}},
        {"6.4.9.json", {"newer release", {}, "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.5.0 available\n", 1}},
        {"6.4.9.json",
         {"always ok", {"--always-ok"}, "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.5.0 available (always ok)\n", 0}},
        {"6.5.0-rc.1.json", {"suffix after three numbers", {}, "Rocket.Chat v6.5.0-rc.1 is up to date\n", 0}},
        {"nested.json", {"nested statistics", {}, "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.5.0 available\n", 1}},
        {"empty-nested.json", {"empty nested statistics", {}, "Rocket.Chat v6.5.0 is up to date\n", 0}},
        {"no-version.json", {"no version", {}, "lib::jsonpath::Missing: missing \"version\" in the answer\n", 3}},
    };
    for (const auto& c : cases) {
        // A new server and directory for each case, so no cached release or recorded request
        // carries over to the next one.
        Server server(c.installed, {release("6.5.0")});
        harness::TempDir dir;
        // A copy, because the cases are const and the arguments depend on the server just started.
        harness::Case run = c.run;
        run.args = server.chat.args("/api/v1", c.run.args);
        harness::check_case(PLUGIN, run, server.options(dir));
        // Holds for the failing case without a version too: the session is closed before the
        // version is read.
        EXPECT_EQ(server.chat.requests("/api/v1/logout").size(), 1u) << c.run.name;
    }
}

TEST(TeamchatRelease, LatestReleaseCachedForCacheExpireHours) {
    // The second answer is newer on purpose: a run that asked again would report 6.6.0 instead of
    // 6.5.0.
    Server server("6.4.9.json", {release("6.5.0"), release("6.6.0")});
    harness::TempDir dir;
    const char* first = "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.5.0 available\n";
    harness::check_case(PLUGIN, {"asks GitHub", server.chat.args(), first, 1}, server.options(dir));
    harness::check_case(PLUGIN, {"cached", server.chat.args(), first, 1}, server.options(dir));
    EXPECT_EQ(server.lookups(), 1u);

    // An empty cache directory, so the release cached above cannot play a part in the runs with an
    // expiry of 0.
    harness::TempDir fresh;
    const auto no_cache = server.chat.args("/api/v1", {"--cache-expire", "0"});
    harness::check_case(PLUGIN, {"not kept", no_cache, "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.6.0 available\n", 1},
                        server.options(fresh));
    harness::check_case(PLUGIN, {"asked again", no_cache, "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.6.0 available\n", 1},
                        server.options(fresh));
    // One lookup from the first two runs and one from each run without a cache: 1 + 2 = 3.
    EXPECT_EQ(server.lookups(), 3u);
}

TEST(TeamchatRelease, FailedLookupsAreNotCached) {
    // A server error, then an answer without a tag, then a real release, one for each of the three
    // runs.
    Server server("6.4.9.json", {{{"status", 500}}, {{"json", json::object()}}, release("6.5.0")});
    // Shared by all three runs, so a failure kept in the cache would show up in the next one.
    harness::TempDir dir;
    harness::check_case(PLUGIN,
                        {"GitHub fails", server.chat.args(),
                         "HTTP error \"500 Internal Server Error\" while fetching " + server.chat.server().url(RELEASES) +
                             "\n",
                         3},
                        server.options(dir));
    harness::check_case(PLUGIN,
                        {"no release", server.chat.args(), "No release of RocketChat/Rocket.Chat found.\n", 3},
                        server.options(dir));
    harness::check_case(PLUGIN,
                        {"asked again", server.chat.args(),
                         "Rocket.Chat v6.4.9 installed, Rocket.Chat v6.5.0 available\n", 1},
                        server.options(dir));
    EXPECT_EQ(server.lookups(), 3u);
}

}  // namespace
