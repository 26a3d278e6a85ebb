// signage-displays against the scripted HTTPS server standing in for a
// Grassfish server, and on canned answers.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/time.hpp"
#include "testing/grassfish.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace gf = harness::grassfish;

constexpr const char* PLUGIN = "signage-displays";
constexpr long long HOUR = 3600;

// The box name also goes into CustomId with "c-" in front, so the two columns cannot be mixed up
// unnoticed. The id is JSON because one test needs a text instead of a number.
json player(json id, const char* box, const char* name, const char* state = "Activated") {
    return {{"Id", std::move(id)}, {"BoxId", box}, {"CustomId", std::string("c-") + box}, {"Name", name},
            {"BoxState", state}};
}

// A screen with a status change; `updated` is the epoch second of its last
// update, or none.
json screen(json is_on, std::optional<long long> updated) {
    // The fixed status change only has to be present and well formed: without one the plugin
    // counts a screen but does not judge it. All screens share one Id, as nothing here depends on
    // telling them apart.
    json s = {{"Id", 1}, {"IsOn", std::move(is_on)}, {"LastStatusChange", gf::utc(1714550400)}};
    // Without a time the key is left out altogether, not set to null, so the plugin has to cope
    // with a missing field.
    if (updated) s["LastUpdate"] = gf::utc(*updated);
    return s;
}

// Only the first two screens are judged and shown, every screen is counted;
// players whose two first screens have no On value are skipped; a screen
// that never sent an update counts as off; deleted players are not asked.
// Ages are counted from UTC times while the host's zone is CET.
TEST(SignageDisplays, JudgesTheFirstTwoScreens) {
    // The screens' ages are set back from this moment, and the expected time cells further down
    // are built from the same value.
    const long long now = lib::time::now();
    // Screens add up to 3 + 1 + 1 + 2 + 1 + 0 = 8. Off are the second of 301 (9h 15m) and the one
    // of 305, which has no update. The third of 301 is past the judged places, 303 has no status
    // change, and both On values of 304 are empty, so their 30 hours do not matter. The id "a/b c"
    // checks that a slash and a blank are escaped in the path. Player 306 has no route, since the
    // filter must drop it first.
    harness::HttpServer server{{.extra = {
        gf::route("Players",
                  json::array({player(301, "GF-301", "Hall A"), player(302, "GF-302", "Hall B"), player(303, "GF-303", "Cellar"),
                   player(304, "GF-304", "Foyer"), player(305, "GF-305", "Kiosk"),
                   player(306, "GF-306", "Gone", "Deleted"), player("a/b c", "GF-307", "Empty")})),
        gf::route("Players/301/Screens", json::array({screen(true, now - 2 * HOUR - 30 * 60),
                                                       screen(true, now - 9 * HOUR - 15 * 60),
                                                       screen(true, now - 30 * HOUR)})),
        gf::route("Players/302/Screens", json::array({screen(true, now - HOUR)})),
        gf::route("Players/303/Screens", json::array({{{"IsOn", true}, {"LastUpdate", gf::utc(now - 30 * HOUR)}}})),
        gf::route("Players/304/Screens", json::array({screen(nullptr, now - 30 * HOUR), screen("", now - 30 * HOUR)})),
        gf::route("Players/305/Screens", json::array({screen(false, std::nullopt)})),
        gf::route("Players/a%2Fb%20c/Screens", json::array()),
    }, .tls = true}};
    // Shared by the short and the long output, which differ in their columns only.
    const std::string head =
        "2 screens are off (accessed > 8 hours ago). 8 screens checked. Filter: --box-state=['activated']\n\n";
    const std::string perfdata = "|'grassfish_scr_screens'=8;;;0; 'grassfish_scr_screens_off'=2;;;0;\n";
    // Hall A is listed for its second screen, and its first keeps the reported True. The last row
    // carries no padding after its final cell, because the performance data follows directly.
    harness::check_case(harness::run_plugin(PLUGIN, gf::args(server), gf::options()),
                        {"short", {},
                         head +
                             "Box ID ! Name   ! Screen1 On      ! Screen2 On      \n"
                             "-------+--------+-----------------+-----------------\n"
                             "GF-301 ! Hall A ! True            ! False [WARNING] \n"
                             "GF-305 ! Kiosk  ! False [WARNING] ! None" +
                             perfdata,
                         1});
    // Both time cells are made from the same offsets as the routes above, so a change to one of
    // those ages must be repeated here.
    const std::string first = fmt::format("{} (2h 30m ago)", gf::shown(now - 2 * HOUR - 30 * 60));
    const std::string second = fmt::format("{} (9h 15m ago)", gf::shown(now - 9 * HOUR - 15 * 60));
    // The width of 32 is that of the time cells, whose "(2h 30m ago)" part follows the time. Kiosk
    // has no update, so its first time cell is a padded None, while the None that ends the table
    // has no padding.
    harness::check_case(
        harness::run_plugin(PLUGIN, gf::args(server, {"--lengthy"}), gf::options()),
        {"lengthy", {},
         head +
             fmt::format("Custom ID ! Box ID ! Name   ! Screen1 On      ! {0:<32} ! Screen2 On      ! {1:<32} \n"
                         "----------+--------+--------+-----------------+-{2}-+-----------------+-{2}-\n"
                         "c-GF-301  ! GF-301 ! Hall A ! True            ! {3} ! False [WARNING] ! {4} \n"
                         "c-GF-305  ! GF-305 ! Kiosk  ! False [WARNING] ! {5:<32} ! None            ! None",
                         "Screen1 Last Update", "Screen2 Last Update", std::string(32, '-'), first, second, "None") +
             perfdata,
         1});
    // The server has recorded both runs by now, so the key and the absence of player 306 are
    // checked for all their requests.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("X-ApiKey"), gf::KEY);
        EXPECT_EQ(request.target.find("/306/"), std::string::npos) << "a deleted player was asked for its screens";
    }
}

// A screen whose last update is exactly --warning hours old is on; one a
// second older is off.
TEST(SignageDisplays, ExactlyTheWarningAgeIsOn) {
    // The answers are built from the second handed in, since a fixed time could not hit the limit
    // exactly. With a limit of 3600 seconds the first screen is 3600 old and passes, the second is
    // 3601 old and fails.
    const auto run = gf::run_at_the_boundary(PLUGIN, [](long long now) {
        return json::array({gf::route("Players", json::array({player(1, "GF-1", "Door")})),
                            gf::route("Players/1/Screens",
                                      json::array({screen(true, now - HOUR), screen(true, now - HOUR - 1)}))});
    });
    // If the clock moves on during the run, the first screen is also over the limit and the
    // expectation no longer holds. That says nothing about the plugin, so the test is skipped and
    // not failed.
    if (!run) GTEST_SKIP() << "no run finished within the second it started in";
    // One screen and one hour also check the singular wording: "screen is" and "hour".
    harness::check_case(run->result, {"boundary", {},
                                 "1 screen is off (accessed > 1 hour ago). 2 screens checked. "
                                 "Filter: --box-state=['activated']\n\n"
                                 "Box ID ! Name ! Screen1 On ! Screen2 On      \n"
                                 "-------+------+------------+-----------------\n"
                                 "GF-1   ! Door ! True       ! False [WARNING]"
                                 "|'grassfish_scr_screens'=2;;;0; 'grassfish_scr_screens_off'=1;;;0;\n",
                                 1});
}

// Which screens a player has is cached, their state never: the second run
// reads the screens of a player that has some again (and sees that they came
// back on), while a player without screens is not asked until the entry
// expires.
TEST(SignageDisplays, CachesOnlyWhichScreensThereAre) {
    const long long now = lib::time::now();
    // The first player's answer changes from 20 hours to 5 minutes between the runs, so a state
    // taken from the cache would show up as a screen still off. The second player has an empty
    // list, the only kind of answer that spares a later request.
    harness::HttpServer server{{.extra = {
        gf::route("Players", json::array({player(1, "GF-1", "Door"), player(2, "GF-2", "Audio only")})),
        gf::sequence("Players/1/Screens", {json::array({screen(true, now - 20 * HOUR)}),
                                           json::array({screen(true, now - 5 * 60)})}),
        gf::route("Players/2/Screens", json::array()),
    }, .tls = true}};
    // Both runs get this same directory, so that the second can find the entries of the first.
    harness::TempDir tmp;
    const auto first = harness::run_plugin(PLUGIN, gf::args(server), gf::options(tmp.path()));
    EXPECT_EQ(first.code, 1) << first.out;
    // Only the start is compared here, as the table is covered by other tests; the second run is
    // compared in full.
    EXPECT_TRUE(first.out.starts_with("1 screen is off (accessed > 8 hours ago). 1 screen checked.")) << first.out;
    const auto second = harness::run_plugin(PLUGIN, gf::args(server), gf::options(tmp.path()));
    // The second player still adds no screen: its empty list now comes from the cache, so the
    // count stays at 1.
    harness::check_case(second, {"second run", {},
                                 "Everything is ok. 1 screen checked. Filter: --box-state=['activated']"
                                 "|'grassfish_scr_screens'=1;;;0; 'grassfish_scr_screens_off'=0;;;0;\n",
                                 0});
    const std::string one = std::string(gf::API) + "Players/1/Screens";
    const std::string two = std::string(gf::API) + "Players/2/Screens";
    // The first run asks both players in the order of the list, the second only the one that has
    // screens.
    EXPECT_EQ(gf::screen_requests(server), (std::vector<std::string>{one, two, one}));

    // Without a lifetime nothing is kept.
    harness::TempDir other;
    // With 0 hours an entry expires at the very second it is written, so both runs ask both
    // players. The server keeps its record from before, hence one, two, one, two after the three
    // earlier requests. The runs' own results are not looked at.
    for (int i = 0; i < 2; ++i)
        (void)harness::run_plugin(PLUGIN, gf::args(server, {"--cache-expire", "0"}), gf::options(other.path()));
    EXPECT_EQ(gf::screen_requests(server), (std::vector<std::string>{one, two, one, one, two, one, two}));
}

TEST(SignageDisplays, Failures) {
    // The status time of the first player lacks the "T" and the "Z" of the expected format. The
    // check ends there, before the second player is asked, although that one's screen is well
    // formed.
    harness::HttpServer server{{.extra = {
        gf::route("Players", json::array({player(1, "GF-1", "Door"), player(2, "GF-2", "Bar")})),
        gf::route("Players/1/Screens", json::array({{{"IsOn", true}, {"LastStatusChange", "2024-05-01 10:00:00"}}})),
        gf::route("Players/2/Screens", json::array({screen(true, 0)})),
    }, .tls = true}};
    // An empty list of players from a server is an error, not a check of zero screens.
    harness::HttpServer empty{{.extra = {gf::route("Players", json::array())}, .tls = true}};
    // The answer is a single object with a screen's field where a list is expected, so it must be
    // refused and not read as one screen.
    harness::HttpServer odd{{.extra = {gf::route("Players", json::array({player(3, "GF-3", "Odd")})),
                                       gf::route("Players/3/Screens", {{"IsOn", true}})},
                             .tls = true}};
    // The port is known only once the server runs, so the address in the messages is put together
    // here.
    const std::string players = fmt::format("https://localhost:{}{}Players", server.port(), gf::API);
    // Every case ends with code 3, unknown, and must name its cause in the output; none may pass
    // for a warning.
    const harness::Case cases[] = {
        {"bad time", gf::args(server),
         "std::invalid_argument: time data \"2024-05-01 10:00:00\" does not match format "
         "\"%Y-%m-%dT%H:%M:%SZ\"\n",
         3},
        {"wrong key", {"-H", "localhost", "--port", std::to_string(server.port()), "--token", "guess"},
         "HTTP error \"401 Unauthorized\" while fetching " + players + "\n", 3},
        {"no players", gf::args(empty),
         fmt::format("There was no result from https://localhost:{}{}Players.\n", empty.port(), gf::API), 3},
        {"no list", gf::args(odd),
         fmt::format("The answer of https://localhost:{}{}Players/3/Screens is no list.\n", odd.port(), gf::API), 3},
        // Nothing is asked before the expression is known to be good.
        {"invalid regex", gf::args(server, {"--custom-id", "[a-"}),
         "Invalid regex \"[a-\": missing terminating ] for character class\n", 3},
    };
    // The cases run in order against the one server, and the count below covers all of them. The
    // cases "no players" and "no list" use servers of their own, and the bad expression sends
    // nothing; a further case against the first server would change the number.
    for (const auto& c : cases) harness::check_case(PLUGIN, c, gf::options());
    // Players and the screens of the first, then the refused request.
    EXPECT_EQ(server.requests().size(), 3u);
}

// These cases run without a server: the answers come from files, and the host and token are
// placeholders.
TEST(SignageDisplays, CannedAnswers) {
    const std::string players = harness::fixture(PLUGIN, "players.json");
    // The plugin appends "-screens" to the first part only, so the file with the screens has to
    // lie next to this one under that longer name.
    const std::string test = players + ",,0";
    // Every player reads the same file of three screens, two of them judged. Two players give 6
    // checked and 4 off, the reserved one raises the total to 9, and the box expression leaves one
    // player with 3 and 2. The canned times are fixed and grow older, so the limit of 1000000
    // hours, over a century, keeps the second case on. --always-ok changes the code to 0 but not
    // the counts. Zero players are fine here, unlike the empty list from a server in Failures.
    const harness::Case cases[] = {
        {"all off", {"-H", "x", "--token", "t", "--test", test, "-w", "1"},
         "4 screens are off (accessed > 1 hour ago). 6 screens checked. Filter: --box-state=['activated']\n\n"
         "Box ID  ! Name   ! Screen1 On      ! Screen2 On      \n"
         "--------+--------+-----------------+-----------------\n"
         "GF-2001 ! Hall A ! False [WARNING] ! False [WARNING] \n"
         "GF-2002 ! Hall B ! False [WARNING] ! False [WARNING]"
         "|'grassfish_scr_screens'=6;;;0; 'grassfish_scr_screens_off'=4;;;0;\n",
         1},
        {"all on, reserved too", {"-H", "x", "--token", "t", "--test", test, "-w", "1000000", "--box-state", "reserved"},
         "Everything is ok. 9 screens checked. Filter: --box-state=['activated', 'reserved']"
         "|'grassfish_scr_screens'=9;;;0; 'grassfish_scr_screens_off'=0;;;0;\n",
         0},
        {"always ok", {"-H", "x", "--token", "t", "--test", test, "--always-ok", "--box-id", "2002$"},
         "2 screens are off (accessed > 8 hours ago). 3 screens checked. Filter: --box-id=2002$, "
         "--box-state=['activated']\n\n"
         "Box ID  ! Name   ! Screen1 On      ! Screen2 On      \n"
         "--------+--------+-----------------+-----------------\n"
         "GF-2002 ! Hall B ! False [WARNING] ! False [WARNING] (always ok)"
         "|'grassfish_scr_screens'=3;;;0; 'grassfish_scr_screens_off'=2;;;0;\n",
         0},
        {"no players", {"-H", "x", "--token", "t", "--test", harness::fixture(PLUGIN, "no-players.json") + ",,0"},
         "Everything is ok. 0 screens checked. Filter: --box-state=['activated']"
         "|'grassfish_scr_screens'=0;;;0; 'grassfish_scr_screens_off'=0;;;0;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// The 21st player with a screen off is left out of the table.
TEST(SignageDisplays, TableOfTwentyPlayers) {
    harness::TempDir tmp;
    json players = json::array();
    std::string rows;
    // All 21 players are written to the file, but only 20 rows are expected. The twentieth row
    // ends without padding because it is the last one shown.
    for (int i = 1; i <= 21; ++i) {
        players.push_back(player(i, fmt::format("B{:02}", i).c_str(), "P"));
        if (i <= 20) rows += fmt::format("\nB{:02}    ! P    ! False [WARNING] ! None{}", i, i < 20 ? "       " : "");
    }
    // The name matters: the plugin derives "players-screens", written next, from it. All 21
    // players share that one screen, whose update at epoch second 0 is older than any limit used
    // here.
    const std::string file = tmp.write("players", players.dump());
    tmp.write("players-screens", json::array({screen(true, 0)}).dump());
    // The count reaches 21 although the table stops at 20; "At least" appears because the table
    // was cut.
    harness::check_case(PLUGIN, {"truncated", {"-H", "x", "--token", "t", "--test", file + ",,0"},
                                 "At least 21 screens are off (accessed > 8 hours ago). 21 screens checked. "
                                 "Filter: --box-state=['activated']\n\n"
                                 "Attention: Table below is truncated, showing first 20 items.\n"
                                 "Box ID ! Name ! Screen1 On      ! Screen2 On \n"
                                 "-------+------+-----------------+------------" +
                                     rows +
                                     "|'grassfish_scr_screens'=21;;;0; 'grassfish_scr_screens_off'=21;;;0;\n",
                                 1});
}

}  // namespace
