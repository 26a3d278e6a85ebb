/*
 * Pins the behaviour of the Grassfish client: its UTC time handling, the filling in of left-out
 * attributes, the player filter and its summary, and the requests themselves. The first four tests
 * call pure functions on literal data. The last two run a local TLS server with scripted answers
 * and go through fetch_json, so address building, the key header and the failure texts are checked
 * end to end.
 */
#include "lib/families/grassfish.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/tls.hpp"

namespace {

namespace grassfish = lib::grassfish;
using nlohmann::ordered_json;

// The API's times are UTC whatever the zone of the monitoring host.
TEST(Grassfish, TimesAreUtc) {
    // The same expectations are repeated under three zones. A conversion that went through local
    // time could still pass under UTC0 but would be hours off under the other two.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST+5EDT,M3.2.0,M11.1.0"}) {
        harness::TestEnvironment env(zone);
        // On 1 July both daylight saving rules are in force, while the January time below falls
        // under standard time, so both offsets of each zone are covered.
        EXPECT_EQ(grassfish::parse_time("2024-07-01T10:00:00Z"), 1719828000) << zone;
        // A quarter of a second has an exact binary form, so comparing the doubles for equality
        // holds.
        EXPECT_EQ(grassfish::parse_time("2024-01-01T00:00:00.250Z"), 1704067200.25) << zone;
        // Here `now` lies 90 seconds before the time, and the age is still +90.
        EXPECT_EQ(grassfish::age("2024-07-01T10:00:00Z", 1719828000 - 90), 90) << zone;
        EXPECT_EQ(grassfish::moment("2024-07-01T10:00:00Z", 1719828000 + 3 * 3600 + 120),
                  "2024-07-01 10:00:00 (3h 2m ago)")
            << zone;
    }
    // In turn: a blank for the "T", no "Z", a numeric offset instead of "Z", no text, a month 13,
    // and a word.
    for (const char* bad : {"2024-07-01 10:00:00", "2024-07-01T10:00:00", "2024-07-01T10:00:00+02:00", "",
                            "2024-13-01T10:00:00Z", "yesterday"})
        EXPECT_THROW((void)grassfish::parse_time(bad), std::invalid_argument) << bad;
    EXPECT_EQ(grassfish::show_time("2024-07-01T10:00:00Z"), "2024-07-01 10:00:00");
}

TEST(Grassfish, DefaultsFillOnlyWhatIsMissing) {
    const ordered_json player = grassfish::set_player_defaults({{"Id", 7}, {"IsLicensed", false}});
    // The 29 count the two given attributes as well as those filled in with null.
    EXPECT_EQ(player.size(), 29u);
    EXPECT_EQ(player["Id"], 7);
    // A given false has to survive; a default applied to every falsy value would turn it into
    // null.
    EXPECT_EQ(player["IsLicensed"], false);
    EXPECT_TRUE(player["LastAccess"].is_null());
    EXPECT_TRUE(player["TransferStatus"].is_null());
    const ordered_json screen = grassfish::set_screen_defaults(ordered_json::object());
    EXPECT_EQ(screen.size(), 9u);
    EXPECT_TRUE(screen["LastUpdate"].is_null());
    EXPECT_EQ(grassfish::set_screen_defaults("not a record").size(), 9u);
}

TEST(Grassfish, PlayerFilter) {
    // IsLicensed is left out, so it is null here; the rows below expect such a player to count as
    // unlicensed.
    const ordered_json player = grassfish::set_player_defaults({{"BoxId", "GF-1001"},
                                                                {"CustomId", "Store-Berlin"},
                                                                {"BoxState", "Activated"},
                                                                {"IsInstalled", true},
                                                                {"TransferStatus", "Overdue"}});
    const ordered_json bare = grassfish::set_player_defaults({{"BoxState", "activated"}});
    struct Row {
        const char* name;
        grassfish::Filter filter;
        bool player;
        bool bare;
    };
    // The two flags are the expected results for `player` and for `bare`. "f-10" is found inside
    // "GF-1001" without regard to case, while "^f" fails because the id starts with "G". ".*"
    // would match any text, yet `bare` is dropped: once an id filter is set, a null id does not
    // pass.
    const Row rows[] = {
        {"defaults", {}, true, true},
        {"box id searched, case ignored", {.BOX_ID = "f-10"}, true, false},
        {"box id no match", {.BOX_ID = "^f"}, false, false},
        {"box id anything, none there", {.BOX_ID = ".*"}, true, false},
        {"box state not in list", {.BOX_STATE = {"deleted"}}, false, false},
        {"custom id", {.CUSTOM_ID = "BERLIN$"}, true, false},
        {"installed only", {.IS_INSTALLED = {"yes"}}, true, false},
        {"not installed only", {.IS_INSTALLED = {"no"}}, false, true},
        {"both", {.IS_INSTALLED = {"yes", "no"}}, true, true},
        {"licensed only", {.IS_LICENSED = {"yes"}}, false, false},
        {"unlicensed only", {.IS_LICENSED = {"no"}}, true, true},
        {"transfer status", {.TRANSFER_STATUS = {"overdue", "pending"}}, true, false},
    };
    for (const auto& row : rows) {
        const auto compiled = grassfish::compile(row.filter);
        ASSERT_TRUE(compiled.ok) << compiled.error;
        EXPECT_EQ(grassfish::keep(compiled.value, player), row.player) << row.name;
        EXPECT_EQ(grassfish::keep(compiled.value, bare), row.bare) << row.name;
    }
    // The filter is a temporary that is gone after this statement; only the outcome and the error
    // text are read afterwards.
    const auto invalid = grassfish::compile({.CUSTOM_ID = "store-(berlin"});
    EXPECT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.error, "Invalid regex \"store-(berlin\": missing closing parenthesis");
}

TEST(Grassfish, FilterSummary) {
    EXPECT_EQ(grassfish::summary({}), "Filter: --box-state=['activated']");
    // Single texts are printed bare, lists in brackets with quoted items.
    EXPECT_EQ(grassfish::summary({.BOX_ID = "^GF",
                                  .BOX_STATE = {"activated", "deleted"},
                                  .CUSTOM_ID = "x",
                                  .IS_INSTALLED = {"yes"},
                                  .IS_LICENSED = {"no", "yes"},
                                  .TRANSFER_STATUS = {"overdue"}}),
              "Filter: --box-id=^GF, --box-state=['activated', 'deleted'], --custom-id=x, --is-installed=['yes'], "
              "--is-licensed=['no', 'yes']");
}

// Requests carry the API key; an empty answer is an error unless asked for;
// a player id is one path segment.
TEST(Grassfish, Requests) {
    // Both scripted answers are an empty list, so the different outcomes below come from
    // `empty_ok` alone. The second path shows "a/b c" with its slash and blank encoded.
    harness::HttpServer server{{.extra = {{{"request", {{"path", "/api/v2.0/Players"}}},
                                           {"auth", {{"header", {{"X-ApiKey", "k3y"}}}}},
                                           {"answer", {{"json", ordered_json::array()}}}},
                                          {{"request", {{"path", "/api/v2.0/Players/a%2Fb%20c/Screens"}}},
                                           {"auth", {{"header", {{"X-ApiKey", "k3y"}}}}},
                                           {"answer", {{"json", ordered_json::array()}}}}},
                                .tls = true}};
    // INSECURE stays unset in this test, so the server's certificate has to be accepted through
    // the test CA.
    harness::TrustTestCa trust;
    grassfish::Options options;
    options.API_VERSION = "2.0";
    options.HOSTNAME = "localhost";
    options.PORT = server.port();
    options.TOKEN = "k3y";
    options.URL = "/api";
    const std::string base = "https://localhost:" + std::to_string(server.port()) + "/api/v2.0/";
    auto players = grassfish::fetch_json(options, "Players");
    EXPECT_FALSE(players.ok);
    EXPECT_EQ(players.error, "There was no result from " + base + "Players.");
    auto screens = grassfish::fetch_json(options, grassfish::screens_function("a/b c"), true);
    ASSERT_TRUE(screens.ok) << screens.error;
    EXPECT_EQ(screens.value, ordered_json::array());
    // The server expects "k3y", so this request is refused with status 401.
    options.TOKEN = "other";
    auto refused = grassfish::fetch_json(options, "Players");
    EXPECT_EQ(refused.error, "HTTP error \"401 Unauthorized\" while fetching " + base + "Players");
}

// An IPv6 address as host goes into the address in brackets.
TEST(Grassfish, AnIpv6Host) {
    // The list holds one item, so it passes without `empty_ok`.
    harness::HttpServer server{{.extra = {{"request", {{"path", "/api/v2.0/Licenses"}}},
                                          {"answer", {{"json", ordered_json::array({1})}}}},
                                .tls = true,
                                .address = "::1"}};
    grassfish::Options options;
    options.API_VERSION = "2.0";
    options.HOSTNAME = "::1";
    // This test sets up no TrustTestCa and turns the certificate check off instead.
    options.INSECURE = true;
    options.PORT = server.port();
    options.TOKEN = "k3y";
    options.URL = "/api";
    EXPECT_EQ(grassfish::address(options, "Licenses"),
              "https://[::1]:" + std::to_string(server.port()) + "/api/v2.0/Licenses");
    auto licences = grassfish::fetch_json(options, "Licenses");
    ASSERT_TRUE(licences.ok) << licences.error;
    EXPECT_EQ(licences.value, ordered_json::array({1}));
}

}  // namespace
