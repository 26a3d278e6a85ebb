// interpreter-eol against this host's python3, stub interpreters on PATH,
// and the end-of-life API in its three forms: the lifecycle cache, a
// scripted loopback server (testing/http.hpp) and, with the API at a closed port,
// the built-in table. The lifecycle cache behaviour of every end-of-life
// plugin is tested here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/time.hpp"
#include "lib/frames/eol_cycles.hpp"
#include "lib/io/db_sqlite.hpp"
#include "testing/eol.hpp"
#include "testing/run.hpp"
#include "testing/http.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "interpreter-eol";

// Python 2.7 judged by the built-in table: its end of life lies in the past.
const std::string PYTHON27 =
    "Python v2.7.18 (EOL 2020-01-01 -30d [WARNING], major 3.12.3 available)|'interpreter-eol'=2.718;;;0;\n";

// The cycles a test API or cache offers: Python 3.12 with a newer patch.
constexpr const char* SERVED = R"([{"cycle": "3.12", "eol": "2999-10-31", "latest": "3.12.9"}])";
// SERVED applied to 3.12.1. The far end-of-life date keeps the result OK for as long as the tests
// are likely to run, and a newer patch is mentioned without a warning. The perfdata value keeps
// the first dot and drops the second: 3.12.1 becomes 3.121.
const std::string PYTHON312_SERVED =
    "Python v3.12.1 (EOL 2999-10-31 -30d, patch 3.12.9 available)|'interpreter-eol'=3.121;;;0;\n";

// The list of cycles built into the plugin, parsed so that it can be compared regardless of
// spacing. The result of find() is dereferenced unchecked, so the slug has to be in the table.
json table(const char* slug) { return json::parse(lib::eol_cycles::find(slug)->cycles); }

// The version of the host's Python is not known in advance, so the cache entries and the expected
// texts are both derived from what the interpreter prints.
TEST(InterpreterEol, ThisHostsPython) {
    const auto real = harness::run("/usr/bin/python3", {"--version"});
    ASSERT_TRUE(real.out.starts_with("Python ")) << real.out;
    // "Python " has 7 characters, so the version starts at index 7 and ends before the next blank
    // or newline. For "Python 3.11.2\n" the newline is at 13, which gives the 6 characters
    // "3.11.2".
    const std::string version = real.out.substr(7, real.out.find_first_of(" \n", 7) - 7);
    // Cuts at the last dot, so "3.11.2" belongs to the cycle "3.11".
    const std::string cycle = version.substr(0, version.rfind('.'));
    const std::string perfdata = "|'interpreter-eol'=" + harness::perf_value(version) + ";;;0;\n";

    harness::EolSetup eol;
    // The latest patch equals the installed one, so the expected text mentions no update.
    eol.seed("python", json::array({{{"cycle", cycle}, {"eol", "2999-12-31"}, {"latest", version}}}).dump());
    harness::check_case(PLUGIN, {"supported", {}, "Python v" + version + " (EOL 2999-12-31 -30d)" + perfdata, 0},
                        eol.options());

    // Appending a 9 yields a higher patch number whatever the host has: "3.11.2" turns into
    // "3.11.29".
    eol.seed("python", json::array({{{"cycle", cycle}, {"eol", "2000-01-01"}, {"latest", version + "9"}}}).dump());
    // The passed end of life warns in every case. --check-patch marks the older patch with a
    // warning of its own, and --always-ok changes the exit code to 0 while the [WARNING] mark
    // stays in the text.
    const Case cases[] = {
        {"past its end of life",
         {"--path", "/usr/bin/python3"},
         "Python v" + version + " (EOL 2000-01-01 -30d [WARNING], patch " + version + "9 available)" + perfdata,
         1},
        {"patch checked",
         {"--check-patch"},
         "Python v" + version + " (EOL 2000-01-01 -30d [WARNING], patch " + version +
             "9 available [WARNING])" + perfdata,
         1},
        {"always ok",
         {"--always-ok"},
         "Python v" + version + " (EOL 2000-01-01 -30d [WARNING], patch " + version + "9 available) (always ok)" +
             perfdata,
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

TEST(InterpreterEol, VersionFromTheFirstMatchOnStdout) {
    harness::EolSetup eol;
    eol.seed("python", SERVED);
    // Two versions on one line: the first has to win, or the perfdata would show 3.127 instead of
    // 3.121.
    const std::string three = eol.stub("three", "echo 'Python 3.12.1 (main) Python 3.12.7'\n");
    const std::string short_ = eol.stub("short", "echo 'Python 3.12'\n");
    const std::string to_stderr = eol.stub("stderr", "echo 'Python 3.12.1' >&2\n");
    const std::string failing = eol.stub("failing", "echo 'Python 3.12.1'\nexit 2\n");
    // The version pattern needs three numbers and is applied to stdout only. A run without a match
    // and an interpreter that cannot be started give the same "not found" text with code 3, which
    // --always-ok leaves as it is. A failing exit code does not matter as long as the version was
    // printed.
    const Case cases[] = {
        {"first match", {"--path", three}, PYTHON312_SERVED, 0},
        {"exit code not looked at", {"--path", failing}, PYTHON312_SERVED, 0},
        {"no patch number", {"--path", short_}, "Python `" + short_ + "` not found.\n", 3},
        {"stderr is not read", {"--path", to_stderr}, "Python `" + to_stderr + "` not found.\n", 3},
        {"cannot be started", {"--path", eol.dir() + "/none"}, "Python `" + eol.dir() + "/none` not found.\n", 3},
        {"always ok leaves not found", {"--path", short_, "--always-ok"}, "Python `" + short_ + "` not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

TEST(InterpreterEol, WithoutNetworkTheBuiltInTableIsCached) {
    harness::EolSetup eol;
    const std::string python = eol.stub("python", "echo 'Python 2.7.18'\n");
    // Taken before and after the run, these two times enclose the unknown moment at which the
    // plugin stores its entry.
    const long long before = lib::time::now();
    harness::check_case(PLUGIN, {"table", {"--path", python}, PYTHON27, 1}, eol.options());
    const long long after = lib::time::now();

    const auto entry = eol.entry("python");
    ASSERT_TRUE(entry);
    // The entry holds the cycles as JSON text inside a string, so they are parsed before
    // comparing.
    EXPECT_EQ(json::parse((*entry)["value"].get<std::string>()), table("python"));
    // The timestamp is the time of expiry, not of storing: 86400 seconds, one day, after the run.
    EXPECT_GE((*entry)["timestamp"].get<long long>(), before + 86400);
    EXPECT_LE((*entry)["timestamp"].get<long long>(), after + 86400);
}

class InterpreterEolApi : public ::testing::Test {
protected:
    // Has to be declared before the two stubs, since members are initialised in the order of their
    // declaration and the stubs are written through it.
    harness::EolSetup eol;
    std::string python312 = eol.stub("python312", "echo 'Python 3.12.1'\n");
    std::string python27 = eol.stub("python27", "echo 'Python 2.7.18'\n");

    harness::HttpServer api;

    // Serves the end-of-life API: /api/python.json gives these answers in turn.
    void serve(const std::vector<json>& answers) {
        api.add({{"request", {{"path", "/api/python.json"}}}, {"answers", answers}});
        // Points the plugin at the loopback server. Tests call serve() before they take
        // eol.options(), so that the new address is in use.
        eol.api = api.url("");
    }

    // Without an entry this gives a JSON null, so a comparison with a list fails instead of
    // reading a value that does not exist.
    json cached() const {
        auto entry = eol.entry("python");
        return entry ? json::parse((*entry)["value"].get<std::string>()) : json();
    }
};

TEST_F(InterpreterEolApi, AnswerIsJudgedAndCached) {
    serve({{{"body", SERVED}}});
    harness::check_case(PLUGIN, {"served", {"--path", python312}, PYTHON312_SERVED, 0}, eol.options());
    EXPECT_EQ(cached(), json::parse(SERVED));
}

TEST_F(InterpreterEolApi, UnusableAnswersFallBackToTheTable) {
    // The answer with status 500 carries a usable body, which shows that the status decides first.
    // The others have status 404, an empty list, JSON that is not a list, or no JSON at all.
    const json answers[] = {
        {{"status", 404}},
        {{"status", 500}, {"body", SERVED}},
        {{"body", "[]"}},
        {{"body", "null"}},
        {{"body", "{}"}},
        {{"body", "<html>maintenance</html>"}},
    };
    serve({std::begin(answers), std::end(answers)});
    for (const json& answer : answers) {
        // Each run stores the built-in table in the cache. Without removing the file, the next run
        // would find that entry and not ask the server for its answer.
        std::filesystem::remove(eol.dir() + "/" + lib::lifecycle::LIFECYCLE_CACHE);
        harness::check_case(PLUGIN, {answer.dump().c_str(), {"--path", python27}, PYTHON27, 1}, eol.options());
        EXPECT_EQ(cached(), table("python")) << answer.dump();
    }
    // One request for each answer shows that every run really asked the server, and did so once.
    EXPECT_EQ(api.requests().size(), std::size(answers));
}

TEST_F(InterpreterEolApi, CacheEntryIsUsedUntilItExpires) {
    // The single answer has to do for all later runs of this test that ask: the one with the
    // expired entry and the three with unusable ones.
    serve({{{"body", SERVED}}});
    const long long expire = lib::time::now() + 600;
    // Claims support for Python 2.7 until 2999, which neither the server nor the built-in table
    // says, so the expected text can only come from the cache.
    eol.seed("python", R"([{"cycle": "2.7", "eol": "2999-01-01", "latest": "2.7.18"}])", expire);
    harness::check_case(PLUGIN,
                        {"cached", {"--path", python27}, "Python v2.7.18 (EOL 2999-01-01 -30d)|'interpreter-eol'=2.718;;;0;\n", 0},
                        eol.options());
    EXPECT_EQ((*eol.entry("python"))["timestamp"], expire) << "a cached list is not stored again";

    // One second past its expiry the entry no longer counts. The plugin asks the server and
    // replaces the entry with the answer.
    eol.seed("python", R"([{"cycle": "2.7", "eol": "2999-01-01", "latest": "2.7.18"}])", lib::time::now() - 1);
    harness::check_case(PLUGIN, {"expired", {"--path", python312}, PYTHON312_SERVED, 0}, eol.options());
    EXPECT_EQ(cached(), json::parse(SERVED));

    // Neither broken text, an empty list nor an object in place of a list may be used. Each is
    // treated like a missing entry and overwritten.
    for (const char* unusable : {"not json", "[]", "{\"cycle\": \"3.12\"}"}) {
        eol.seed("python", unusable);
        harness::check_case(PLUGIN, {unusable, {"--path", python312}, PYTHON312_SERVED, 0}, eol.options());
        EXPECT_EQ(cached(), json::parse(SERVED));
    }
}

// Another run holds the lifecycle cache locked: the cache only saves a
// request, so the run asks the API after a short wait instead of waiting
// 5 seconds twice, and leaves the cache alone.
TEST_F(InterpreterEolApi, LockedCacheCountsAsAMiss) {
    serve({{{"body", SERVED}}});
    // The date differs from the one in SERVED, so the output shows which source was used and the
    // last check shows whether the entry was overwritten.
    const char* seeded = R"([{"cycle": "3.12", "eol": "2999-01-01"}])";
    eol.seed("python", seeded);
    auto holder = lib::db_sqlite::connect(eol.dir(), lib::lifecycle::LIFECYCLE_CACHE);
    ASSERT_TRUE(holder.ok) << holder.error;
    // An exclusive transaction stays open on this connection until it is closed, so the lock lasts
    // for the whole run of the plugin.
    ASSERT_TRUE(lib::db_sqlite::select(holder.value, "BEGIN EXCLUSIVE;").ok);
    harness::check_case(PLUGIN, {"locked", {"--path", python312, "--timeout", "3"}, PYTHON312_SERVED, 0},
                        eol.options());
    EXPECT_EQ(api.requests().size(), 1u);
    // Closing ends the transaction and with it the lock, which has to happen before cached() reads
    // the same file.
    lib::db_sqlite::close(holder.value);
    EXPECT_EQ(cached(), json::parse(seeded));
}

TEST(InterpreterEolCache, EntriesAreKeyedByTheProductUrl) {
    harness::EolSetup eol;
    const std::string python = eol.stub("python", "echo 'Python 2.7.18'\n");
    const char* cycles = R"([{"cycle": "2.7", "eol": "2999-01-01", "latest": "2.7.18"}])";
    // Stored for another product. If the plugin took this entry, Python 2.7 would count as
    // supported and the exit code would be 0.
    eol.seed("php", cycles);
    harness::check_case(PLUGIN, {"another product", {"--path", python}, PYTHON27, 1}, eol.options());

    eol.seed("python", cycles);
    // Changed only after seeding, so the entry belongs to the former base URL and is not found
    // under the new one. Nothing listens on the closed port, which leaves the built-in table as
    // the source.
    eol.api = "http://127.0.0.1:" + std::to_string(harness::closed_port());
    harness::check_case(PLUGIN, {"another base URL", {"--path", python}, PYTHON27, 1}, eol.options());
}

}  // namespace
