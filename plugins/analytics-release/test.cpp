// The Matomo source trees in fixtures/ hold only core/Version.php; GitHub's
// latest-release answer comes from the scripted HTTP server.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "analytics-release";
constexpr const char* RELEASES = "/repos/matomo-org/matomo/releases/latest";

// Builds one scripted answer, a JSON body with the tag as both tag_name and name, as the server is
// to send it for a lookup.
json release(const char* tag) { return {{"json", {{"tag_name", tag}, {"name", tag}}}}; }

// Stands in for GitHub with a single route. The answers are served in the order given, one per
// lookup, and the last one is repeated once the list is used up.
struct GitHub {
    explicit GitHub(json answers)
        : server{{.extra = json::array({{{"request", {{"path", RELEASES}}}, {"answers", std::move(answers)}}})}} {}
    // Points the plugin at the scripted server and at a temporary directory. Runs given the same
    // directory share the cached release, runs given different ones do not.
    [[nodiscard]] harness::RunOptions options(const harness::TempDir& dir) const {
        return {.env = {{"QMP_GITHUB_API_URL", server.url("")}}, .tmpdir = dir.path()};
    }
    // Counts the requests that reached the server, which tells a cached answer from a fresh one.
    [[nodiscard]] std::size_t lookups() const { return server.requests().size(); }
    harness::HttpServer server;
};

// Puts --path with the named fixture tree in front of the other arguments of a case.
std::vector<std::string> at(const char* tree, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--path", harness::fixture(PLUGIN, tree)});
    return more;
}

TEST(AnalyticsRelease, InstalledAgainstTheLatestRelease) {
    struct Case {
        const char* tag;
        harness::Case run;
    };
    // The 5.1.10 case tells a numeric comparison from a textual one, since as text "5.1.10" sorts
    // before "5.1.2". The first case shows that --always-ok adds no suffix when the state is OK
    // anyway.
    const Case cases[] = {
        {"5.1.2", {"same release, no always-ok suffix", at("current", {"--always-ok"}),
                   "Matomo v5.1.2 is up to date\n", 0}},
        {"5.1.2", {"older installed", at("older"), "Matomo v4.16.1 installed, Matomo v5.1.2 available\n", 1}},
        {"5.1.2", {"always ok", at("older", {"--always-ok"}),
                   "Matomo v4.16.1 installed, Matomo v5.1.2 available (always ok)\n", 0}},
        {"5.1.10", {"numbers compared as numbers", at("current"),
                    "Matomo v5.1.2 installed, Matomo v5.1.10 available\n", 1}},
        {"5.0.0-rc1", {"pre-release counts as 0.0.0", at("older"), "Matomo v4.16.1 is up to date\n", 0}},
    };
    for (const auto& c : cases) {
        // Server and directory are new for each case. With a shared directory the 5.1.2 cached by
        // an earlier case would hide the tag this case publishes.
        GitHub github(json::array({release(c.tag)}));
        harness::TempDir dir;
        harness::check_case(PLUGIN, c.run, github.options(dir));
    }
}

TEST(AnalyticsRelease, ReleaseCachedButPreReleaseAskedAgain) {
    GitHub github(json::array({release("5.2.0-b1"), release("5.2.0"), release("5.3.0")}));
    harness::TempDir dir;
    // The first lookup gets 5.2.0-b1, which counts as 0.0.0 and is not kept, so the next run has
    // to ask again.
    harness::check_case(PLUGIN, {"pre-release", at("current"), "Matomo v5.1.2 is up to date\n", 0},
                        github.options(dir));
    const char* newer = "Matomo v5.1.2 installed, Matomo v5.2.0 available\n";
    harness::check_case(PLUGIN, {"asked again", at("current"), newer, 1}, github.options(dir));
    harness::check_case(PLUGIN, {"cached", at("current"), newer, 1}, github.options(dir));
    // Three runs made two lookups: the pre-release, then 5.2.0, which the third run took from the
    // cache.
    EXPECT_EQ(github.lookups(), 2u);

    harness::TempDir fresh;
    // With an expiry of 0 hours nothing is reused, so both runs below ask the server, even though
    // they share a directory. The total rises from 2 to 4.
    const auto no_cache = at("current", {"--cache-expire", "0"});
    const char* newest = "Matomo v5.1.2 installed, Matomo v5.3.0 available\n";
    harness::check_case(PLUGIN, {"kept no time", no_cache, newest, 1}, github.options(fresh));
    harness::check_case(PLUGIN, {"asked once more", no_cache, newest, 1}, github.options(fresh));
    EXPECT_EQ(github.lookups(), 4u);
}

TEST(AnalyticsRelease, Failures) {
    GitHub github(json::array({{{"status", 500}}}));
    harness::TempDir dir;
    const std::string missing = harness::fixture(PLUGIN, "nowhere");
    const harness::Case cases[] = {
        {"no installation", {"--path", missing},
         "I/O error \"No such file or directory\" while opening or reading " + missing + "/core/Version.php\n", 3},
        {"no version assignment", at("no-version"),
         "std::runtime_error: no version assignment in " + harness::fixture(PLUGIN, "no-version") +
             "/core/Version.php\n",
         3},
        {"GitHub fails", at("current"),
         "HTTP error \"500 Internal Server Error\" while fetching " + github.server.url(RELEASES) + "\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, github.options(dir));
    // The first two cases fail while reading the installed version, so only the third one reaches
    // the server.
    EXPECT_EQ(github.lookups(), 1u);
}

}  // namespace
