/*
 * Tests the end-of-life judgement and the GitHub release lookup without reaching the internet. The
 * CheckEol tests give fixed JSON lists straight to judge_eol() through judge(), so neither cache
 * nor API takes part, and EolApi checks how product URLs and the built-in table follow the
 * setting. The LatestRelease tests point the GitHub setting at a local HttpServer with prepared
 * answers; those that use the cache take fresh keys from ReleaseCache, so that entries of earlier
 * tests cannot answer in place of the server.
 */
#include "lib/frames/lifecycle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core/globals.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/io/cache.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/url.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"

#include <fmt/format.h>

namespace {

using json = nlohmann::ordered_json;
using lib::globals::STATE_OK;
using lib::globals::STATE_UNKNOWN;
using lib::globals::STATE_WARN;
using lib::lifecycle::EolResult;

// The expected text is a plain joining of both values, so the test needs a system whose file sets
// both, with single blanks between their words; get_os_info() would shorten any wider spacing.
TEST(GetOsInfo, NameAndVersionOfOsRelease) {
    auto vars = lib::disk::read_env("/etc/os-release");
    ASSERT_TRUE(vars.ok) << vars.error;
    EXPECT_EQ(lib::lifecycle::get_os_info(), vars.value["NAME"] + " " + vars.value["VERSION"]);
}

// A date `days` from today, as the end-of-life API writes it.
std::string day(int days) {
    std::time_t t = std::time(nullptr) + days * 86400L;
    std::tm tm{};
    localtime_r(&t, &tm);
    // Room for the ten characters of the date and the final null.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Dates in `cycles` have to fit the pattern fixed here. The defaults leave all checks off, so
// hints then appear in the message without changing the state.
EolResult judge(const json& cycles, const std::string& installed, long long offset = -30, bool major = false,
                bool minor = false, bool patch = false) {
    return lib::lifecycle::detail::judge_eol(cycles, installed, offset, major, minor, patch, "%Y-%m-%d");
}

// MariaDB's cycles as the API lists them, with dates far from today.
const json MARIADB = json::parse(R"([
    {"cycle": "11.3", "eol": "2999-05-16", "latest": "11.3.2"},
    {"cycle": "11.2", "eol": "2999-11-21", "latest": "11.2.4"},
    {"cycle": "10.11", "eol": "2999-02-16", "latest": "10.11.8"},
    {"cycle": "10.10", "eol": "2000-11-17", "latest": "10.10.7"},
    {"cycle": "10.6", "eol": "2999-07-06", "latest": "10.6.18"},
    {"cycle": "10.5", "eol": false, "latest": "10.5.25"},
    {"cycle": "10.4", "eol": true, "latest": "10.4.34"},
    {"cycle": "10.3", "eol": "", "latest": "10.3.39"}
])");

// Each case runs the whole judgement on MARIADB. For 10.6.12 the cycle is "10.6", the first record
// gives major 11.3.2, the first one of major 10 gives minor 10.11.8, and the record of 10.6 gives
// patch 10.6.18. A check flag adds the marker and WARN, not the hint itself, which comes in either
// case.
TEST(CheckEol, EndOfLifeAndNewerReleases) {
    const struct {
        const char* name;
        std::string installed;
        bool major, minor, patch;
        EolResult want;
    } cases[] = {
        {"three hints", "10.6.12", false, false, false,
         {STATE_OK, "EOL 2999-07-06 -30d, major 11.3.2 available, minor 10.11.8 available, patch 10.6.18 available"}},
        {"patch checked", "10.6.12", false, false, true,
         {STATE_WARN,
          "EOL 2999-07-06 -30d, major 11.3.2 available, minor 10.11.8 available, patch 10.6.18 available [WARNING]"}},
        {"all checked", "10.6.12", true, true, true,
         {STATE_WARN,
          "EOL 2999-07-06 -30d, major 11.3.2 available [WARNING], minor 10.11.8 available [WARNING], patch 10.6.18 "
          "available [WARNING]"}},
        {"checks without newer releases", "11.3.2", true, true, true, {STATE_OK, "EOL 2999-05-16 -30d"}},
        {"newer than the newest", "11.3.9", true, true, true, {STATE_OK, "EOL 2999-05-16 -30d"}},
        {"past end of life", "10.10.7", false, false, false,
         {STATE_WARN, "EOL 2000-11-17 -30d [WARNING], major 11.3.2 available, minor 10.11.8 available"}},
        {"eol false", "10.5.25", false, false, false,
         {STATE_OK, "EOL unknown, major 11.3.2 available, minor 10.11.8 available"}},
        {"eol true", "10.4.34", false, false, false,
         {STATE_OK, "EOL unknown, major 11.3.2 available, minor 10.11.8 available"}},
        {"eol empty", "10.3.39", false, false, false,
         {STATE_OK, "EOL unknown, major 11.3.2 available, minor 10.11.8 available"}},
        {"only the first record of the major counts", "11.2.1", false, true, true,
         {STATE_WARN, "EOL 2999-11-21 -30d, minor 11.3.2 available [WARNING], patch 11.2.4 available [WARNING]"}},
        {"no cycle", "10.9.1", false, false, false, {STATE_UNKNOWN, "version 10.9.1 unknown"}},
        {"unknown version shown as passed", "v9.9-beta", false, false, false,
         {STATE_UNKNOWN, "version v9.9-beta unknown"}},
    };
    // EolResult compares state and message together, so a wrong blank or order in the text fails
    // the case as well.
    for (const auto& c : cases)
        EXPECT_EQ(judge(MARIADB, c.installed, -30, c.major, c.minor, c.patch), c.want) << c.name;
}

TEST(CheckEol, CycleNamedByMajorMinorOrPatch) {
    const json cycles = json::parse(R"([
        {"cycle": "16", "eol": "2999-11-09", "latest": "16.3"},
        {"cycle": "9.6", "eol": "2999-11-11", "latest": "9.6.24"},
        {"cycle": "1.2.3", "eol": "2999-01-01", "latest": "1.2.3"}
    ])");
    // Found as "16". The latest release 16.3 has a minor of 3 against 1; no record has the minor
    // 1, so there is no patch hint.
    EXPECT_EQ(judge(cycles, "16.1").message, "EOL 2999-11-09 -30d, minor 16.3 available");
    // Not found as "9", then found as "9.6". Its own record is the first of major 9 and has the
    // same minor, so just the patch differs.
    EXPECT_EQ(judge(cycles, "9.6.2").message, "EOL 2999-11-11 -30d, major 16.3 available, patch 9.6.24 available");
    EXPECT_EQ(judge(cycles, "1.2.3").message, "EOL 2999-01-01 -30d, major 16.3 available");
    // None of "1", "1.2" and "1.2.4" is a cycle here, and "1.2.3" is not taken as the nearest one.
    EXPECT_EQ(judge(cycles, "1.2.4").state, STATE_UNKNOWN);
}

// A warning comes once the days since the end exceed the offset: 20 days ahead counts as -20,
// above -30, so WARN; 20 days past is not above +30, so OK. The cases at offset 0 stay two days
// off the date, so the time of day cannot change their result.
TEST(CheckEol, OffsetShiftsTheWarning) {
    const struct {
        int days_to_eol;
        long long offset;
        std::string suffix;
        int state;
    } cases[] = {
        {40, -30, "-30d", STATE_OK},  {20, -30, "-30d", STATE_WARN}, {-20, 30, "+30d", STATE_OK},
        {-40, 30, "+30d", STATE_WARN}, {2, 0, "+0d", STATE_OK},      {-2, 0, "+0d", STATE_WARN},
    };
    for (const auto& c : cases) {
        const std::string date = day(c.days_to_eol);
        // The nested braces make a list of one record, an object of three pairs. Its latest
        // release equals the installed 3.0.0, so no hint gets into the expected text.
        const json cycles = json::array({{{"cycle", "3"}, {"eol", date}, {"latest", "3.0.0"}}});
        const std::string marker = c.state == STATE_WARN ? " [WARNING]" : "";
        EXPECT_EQ(judge(cycles, "3.0.0", c.offset), (EolResult{c.state, "EOL " + date + " " + c.suffix + marker}))
            << c.days_to_eol << " days, offset " << c.offset;
    }
}

// The first record has no "latest", which drops the hints for the whole list, though 6.0.18 would
// be a newer patch than 6.0.2. The end-of-life verdict is reached before that and stays.
TEST(CheckEol, NoHintsWhenARecordLacksLatest) {
    const json cycles = json::parse(R"([
        {"cycle": "7.4", "eol": "2999-11-11"},
        {"cycle": "6.0", "eol": "2001-09-29", "latest": "6.0.18"}
    ])");
    EXPECT_EQ(judge(cycles, "6.0.2", -30, true, true, true), (EolResult{STATE_WARN, "EOL 2001-09-29 -30d [WARNING]"}));
}

TEST(CheckEol, BrokenRecordsThrow) {
    // The cycle "1" is found, but it has no "eol" to read.
    EXPECT_THROW((void)judge(json::parse(R"([{"cycle": "1", "latest": "1.0"}])"), "1.0"), lib::jsonpath::Missing);
    // The date is a string that does not fit the pattern. The missing "latest" plays no part, as
    // the date is read first.
    EXPECT_THROW((void)judge(json::parse(R"([{"cycle": "1", "eol": "31.12.2024"}])"), "1.0"), std::invalid_argument);
    // An object in place of a list counts as a list without records, so this gives UNKNOWN instead
    // of an exception.
    EXPECT_EQ(judge(json::object(), "1.0"), (EolResult{STATE_UNKNOWN, "version 1.0 unknown"}));
}

TEST(EolApi, ProductUrlsFollowTheSetting) {
    harness::EnvGuard env;
    env.set(lib::lifecycle::EOL_API_URL_ENV, std::nullopt);
    EXPECT_EQ(lib::lifecycle::eol_product_url("mariadb"), "https://endoflife.date/api/mariadb.json");
    // The count is that of the built-in table's list and has to change along with it.
    EXPECT_EQ(lib::lifecycle::detail::table_cycles("https://endoflife.date/api/mariadb.json").size(), 17u);

    // The slash at the end is dropped, or the product URL would hold a double one. No server has
    // to listen there, since neither function sends a request.
    env.set(lib::lifecycle::EOL_API_URL_ENV, "http://127.0.0.1:1/");
    EXPECT_EQ(lib::lifecycle::eol_product_url("apache"), "http://127.0.0.1:1/api/apache.json");
    EXPECT_EQ(lib::lifecycle::detail::table_cycles("http://127.0.0.1:1/api/apache.json")[0]["cycle"], "2.4");
    // The URL has to start with the base now set, its slug has to be in the table, and ".json" has
    // to end it; each of these three lookups breaks one of the rules.
    EXPECT_TRUE(lib::lifecycle::detail::table_cycles("https://endoflife.date/api/apache.json").is_null());
    EXPECT_TRUE(lib::lifecycle::detail::table_cycles("http://127.0.0.1:1/api/httpd.json").is_null());
    EXPECT_TRUE(lib::lifecycle::detail::table_cycles("http://127.0.0.1:1/api/apache.jsonx").is_null());
}

// The cache of latest_release sits in the TMPDIR this process looked up
// first (get_tmpdir keeps it for the run): the directory of an earlier
// in-process test, which may be gone by now, or one that outlives the test.
// The guard makes that directory exist for the test (and removes it again
// if it made it), and gives the test cache keys no earlier test used.
class ReleaseCache {
public:
    ReleaseCache() : dir_(lib::disk::get_tmpdir()), made_(!std::filesystem::exists(dir_)) {
        if (made_) std::filesystem::create_directories(dir_);
    }
    // Uses the error_code overload, since an exception leaving a destructor would end the test
    // program. A directory that was there before is left alone.
    ~ReleaseCache() {
        std::error_code ignored;
        if (made_) std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would remove the directory too, maybe while the first guard still needs it.
    ReleaseCache(const ReleaseCache&) = delete;
    ReleaseCache& operator=(const ReleaseCache&) = delete;
    [[nodiscard]] std::string key(std::string_view name) const {
        // The process id tells apart test processes that share a directory, the clock the calls
        // within one process.
        return fmt::format("{}-{}-{}", name, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    }

private:
    // Has to stay ahead of made_: members are initialised in the order of their declaration, and
    // made_ reads this one.
    std::string dir_;
    bool made_;
};

// The GitHub lookup reads the release API at its setting: the field of the
// latest release, false for an empty answer, the client's error text, and
// a failure that names a field the answer lacks.
TEST(LatestRelease, GithubLookupReadsTheConfiguredApi) {
    harness::EnvGuard env;
    // A proxy from the environment would get the requests meant for the local server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    // Each entry ties a request path to its answer. A path that is not listed, such as the one of
    // "nothing" below, is answered with 404.
    harness::HttpServer github{{.extra = json::array({
        {{"request", {{"path", "/repos/owner/repo/releases/latest"}}},
         {"answer", {{"body", R"({"tag_name": "v1.2.3", "name": "Release 1.2.3"})"}}}},
        {{"request", {{"path", "/repos/owner/empty/releases/latest"}}}, {"answer", {{"body", "{}"}}}},
        {{"request", {{"path", "/repos/owner/untagged/releases/latest"}}}, {"answer", {{"body", R"({"name": "x"})"}}}},
    })}};
    env.set(lib::lifecycle::GITHUB_API_URL_ENV, std::nullopt);
    EXPECT_EQ(lib::lifecycle::github_api_url(), "https://api.github.com");
    // Set with a slash at the end and expected back without it.
    env.set(lib::lifecycle::GITHUB_API_URL_ENV, github.url("/"));
    EXPECT_EQ(lib::lifecycle::github_api_url(), github.url(""));

    using lib::lifecycle::get_latest_version_from_github;
    auto tag = get_latest_version_from_github("owner", "repo");
    ASSERT_TRUE(tag.ok) << tag.error;
    EXPECT_EQ(tag.value, "v1.2.3");
    EXPECT_EQ(get_latest_version_from_github("owner", "repo", "name").value, "Release 1.2.3");
    auto empty = get_latest_version_from_github("owner", "empty");
    ASSERT_TRUE(empty.ok) << empty.error;
    // An empty object is a success with the value false, not an error.
    EXPECT_EQ(empty.value, false);
    EXPECT_EQ(get_latest_version_from_github("owner", "nothing").error,
              "HTTP error \"404 Not Found\" while fetching " + github.url("/repos/owner/nothing/releases/latest"));
    // Written out instead of EXPECT_THROW so that the message can be compared as well.
    try {
        (void)get_latest_version_from_github("owner", "untagged");
        ADD_FAILURE() << "no failure for an answer without tag_name";
    } catch (const lib::jsonpath::Missing& e) {
        EXPECT_STREQ(e.what(), "missing \"tag_name\" in the answer");
    }
}

// The latest release as a release plugin asks for it: GitHub is asked once
// per cache period; what cannot be had is not cached.
TEST(LatestRelease, CachedForTheGivenHoursFailuresNot) {
    harness::TestEnvironment environment;
    const ReleaseCache cache;
    const std::string tool_release = cache.key("tool-release"), tool_now = cache.key("tool-now"),
                      tool_ever = cache.key("tool-ever"), flaky_key = cache.key("flaky");
    // The entries of "answers" are used up one per request, and the last one repeats: tool gives
    // 2.4.1 once and 2.5.0 from then on; flaky gives a 503, an empty object and then a tag.
    harness::HttpServer github{{.extra = json::array({
        {{"request", {{"path", "/repos/acme/tool/releases/latest"}}},
         {"answers", {{{"json", {{"tag_name", "2.4.1"}, {"name", "Tool 2.4.1"}}}}, {{"json", {{"tag_name", "2.5.0"}}}}}}},
        {{"request", {{"path", "/repos/acme/flaky/releases/latest"}}},
         {"answers", {{{"status", 503}}, {{"json", json::object()}}, {{"json", {{"tag_name", "v1.0"}}}}}}},
    })}};
    environment.env.set(lib::lifecycle::GITHUB_API_URL_ENV, github.url(""));
    // Counts the requests for one project, which shows whether a result came from the server or
    // the cache.
    auto asked = [&github](std::string_view repository) {
        std::size_t n = 0;
        for (const auto& r : github.requests()) n += r.path == fmt::format("/repos/acme/{}/releases/latest", repository);
        return n;
    };

    auto first = lib::lifecycle::latest_release(tool_release, "acme", "tool", 24);
    EXPECT_EQ(first.value, "2.4.1");
    // The server would answer 2.5.0 by now, so 2.4.1 can just come from the cache.
    EXPECT_EQ(lib::lifecycle::latest_release(tool_release, "acme", "tool", 24).value, "2.4.1");
    EXPECT_EQ(asked("tool"), 1u);
    const auto entry = lib::cache::get_entry(tool_release);
    ASSERT_TRUE(entry);
    const long long expiry = (*entry)["timestamp"].get<long long>();
    // The entry was stamped a moment earlier, so its expiry is at most 24 hours from now; the 5
    // seconds allow for a slow run.
    EXPECT_GE(expiry, lib::time::now() + 24 * 3600 - 5);
    EXPECT_LE(expiry, lib::time::now() + 24 * 3600);

    // An expiry of 0 hours keeps nothing; an absurd one stays in range.
    EXPECT_EQ(lib::lifecycle::latest_release(tool_now, "acme", "tool", 0).value, "2.5.0");
    // The entry of the call before expired in the second it was written, so this one asks again:
    // one request from above and two here make three.
    EXPECT_EQ(lib::lifecycle::latest_release(tool_now, "acme", "tool", 0).value, "2.5.0");
    EXPECT_EQ(asked("tool"), 3u);
    // LLONG_MAX hours overflow when turned into seconds; the expiry is then held at LLONG_MAX
    // instead of wrapping to a time in the past.
    EXPECT_EQ(lib::lifecycle::latest_release(tool_ever, "acme", "tool", LLONG_MAX).value, "2.5.0");
    EXPECT_EQ((*lib::cache::get_entry(tool_ever))["timestamp"], LLONG_MAX);

    const std::string flaky = github.url("/repos/acme/flaky/releases/latest");
    EXPECT_EQ(lib::lifecycle::latest_release(flaky_key, "acme", "flaky", 24).error,
              "HTTP error \"503 Service Unavailable\" while fetching " + flaky);
    // The second answer, an empty object, comes back as false, which is no tag.
    EXPECT_EQ(lib::lifecycle::latest_release(flaky_key, "acme", "flaky", 24).error, "No release of acme/flaky found.");
    // Had either failure been stored, the next call would return it instead of asking for v1.0.
    EXPECT_FALSE(lib::cache::get_entry(flaky_key));
    EXPECT_EQ(lib::lifecycle::latest_release(flaky_key, "acme", "flaky", 24).value, "v1.0");
    EXPECT_EQ(asked("flaky"), 3u);
}

// A pre-release counts as 0.0.0 when asked so, and is never cached: the
// next call asks again and finds the final release. (That the final one is
// kept, the analytics-release tests show, one process per run.)
TEST(LatestRelease, PrereleaseAsZeroIsNotCached) {
    harness::TestEnvironment environment;
    const ReleaseCache cache;
    const std::string rc = cache.key("rc");
    harness::HttpServer github{{.extra = json::array({
        {{"request", {{"path", "/repos/acme/tool/releases/latest"}}},
         {"answers", {{{"json", {{"tag_name", "5.0.0-rc1"}}}}, {{"json", {{"tag_name", "5.0.0"}}}}}}},
    })}};
    environment.env.set(lib::lifecycle::GITHUB_API_URL_ENV, github.url(""));
    using lib::lifecycle::Prerelease;
    // The first answer, 5.0.0-rc1, holds a "-" and so becomes 0.0.0.
    EXPECT_EQ(lib::lifecycle::latest_release(rc, "acme", "tool", 24, Prerelease::Zero).value, "0.0.0");
    EXPECT_FALSE(lib::cache::get_entry(rc));
    // Same key as before: a stored 0.0.0 or 5.0.0-rc1 would be returned here in place of 5.0.0.
    EXPECT_EQ(lib::lifecycle::latest_release(rc, "acme", "tool", 24, Prerelease::Zero).value, "5.0.0");
    // One request per call, so neither result was served from the cache.
    EXPECT_EQ(github.requests().size(), 2u);
}

}  // namespace
