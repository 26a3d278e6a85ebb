// signage-clients on canned player lists and against the scripted HTTPS
// server standing in for a Grassfish server.
#include <gtest/gtest.h>

#include <memory>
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

constexpr const char* PLUGIN = "signage-clients";
constexpr long long HOUR = 3600;

// {0} is used four times: as the player count and as the maximum of the three reasons. The count
// of warnings has no maximum.
std::string perfdata(int players, int unlicensed, int transfer, int access, int warnings) {
    return fmt::format("|'grassfish_play_players'={0};;;0; 'grassfish_play_unlicensed'={1};;;0;{0} "
                       "'grassfish_play_transfer_overdue'={2};;;0;{0} 'grassfish_play_access_overdue'={3};;;0;{0} "
                       "'grassfish_play_warnings'={4};;;0;\n",
                       players, unlicensed, transfer, access, warnings);
}

// The filters, on players that are all fine; --box-state adds to its default.
TEST(SignageClients, Filters) {
    // A limit of 1000000 hours, about 114 years, keeps the fixed dates in the canned file from
    // becoming overdue as time goes by.
    const std::vector<std::string> base =
        harness::canned(PLUGIN, "players.json", {"-H", "x", "--token", "t", "-w", "1000000"});
    auto with = [&](std::vector<std::string> more) {
        auto args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The summary shows a pattern's "|" as "!", since a pipe in the output would start the
    // performance data. A filter that leaves no player is OK with a count of 0. The case with code
    // 3 has no expected output, as its complaint goes to the error stream.
    const harness::Case cases[] = {
        {"default", with({}), "Everything is ok. 2 players checked. Filter: --box-state=['activated']" + perfdata(2, 0, 0, 0, 0), 0},
        {"deleted too", with({"--box-state", "deleted"}),
         "Everything is ok. 3 players checked. Filter: --box-state=['activated', 'deleted']" + perfdata(3, 0, 0, 0, 0), 0},
        {"box id, case ignored; a player without one never matches", with({"--box-state", "new", "--box-id", "^gf"}),
         "Everything is ok. 2 players checked. Filter: --box-id=^gf, --box-state=['activated', 'new']" +
             perfdata(2, 0, 0, 0, 0),
         0},
        {"custom id and not installed", with({"--custom-id", "STORE-(berlin|hamburg)", "--is-installed", "no"}),
         "Everything is ok. 1 player checked. Filter: --box-state=['activated'], --custom-id=STORE-(berlin!hamburg), "
         "--is-installed=['no']" + perfdata(1, 0, 0, 0, 0),
         0},
        {"installed or not, licensed", with({"--is-installed", "yes", "--is-installed", "no", "--is-licensed", "yes"}),
         "Everything is ok. 2 players checked. Filter: --box-state=['activated'], --is-installed=['yes', 'no'], "
         "--is-licensed=['yes']" + perfdata(2, 0, 0, 0, 0),
         0},
        {"unlicensed only", with({"--is-licensed", "no"}),
         "Everything is ok. 0 players checked. Filter: --box-state=['activated'], --is-licensed=['no']" +
             perfdata(0, 0, 0, 0, 0),
         0},
        // Not shown in the summary.
        {"transfer status", with({"--transfer-status", "pending"}),
         "Everything is ok. 1 player checked. Filter: --box-state=['activated']" + perfdata(1, 0, 0, 0, 0), 0},
        {"bad state", with({"--box-state", "gone"}), "", 3},
    };
    for (const auto& c : cases) {
        // The refused choice is looked for by name in the error text, so the exact wording of the
        // argument parser is left open.
        if (c.code == 3) {
            const auto r = harness::run_plugin(PLUGIN, c.args);
            EXPECT_EQ(r.code, 3) << c.name;
            EXPECT_NE(r.err.find("gone"), std::string::npos) << r.err;
            continue;
        }
        harness::check_case(PLUGIN, c);
    }
}

// Builds a player that passes the default state filter but has no licence, transfer or access
// data, so the caller adds what the case is about. Id 401 gives the box id GF-401.
json player(int id, const char* name, json more) {
    json p = {{"Id", id}, {"BoxId", fmt::format("GF-{}", id)}, {"Name", name}, {"BoxState", "Activated"},
              {"LicenseType", "Player"}};
    // Keys in more replace the defaults, which lets player 405 be "Deleted".
    p.update(more);
    return p;
}

// An unlicensed player with an overdue transfer is one player with warnings
// and counts once in each reason; a player without licence and access data
// warns; ages are counted from UTC times while the host's zone is CET.
TEST(SignageClients, JudgesPlayers) {
    // Ages are laid back from this one moment. The output shows two units, such as 1h 10m, so the
    // few seconds until the plugin takes its own time do not change the expected text.
    const long long now = lib::time::now();
    // Berlin, at 2.5 hours, is fine and stays out of the table. Hamburg is unlicensed and overdue
    // in transfer, Munich was seen more than 8 hours ago, and Lab has neither licence nor access
    // data. That makes 2 unlicensed, 1 transfer and 2 accesses: five reasons for three players.
    // The deleted player is dropped by the filter, so 4 are checked.
    harness::HttpServer server{{.extra = {gf::route(
        "Players",
        json::array({player(401, "Berlin", {{"IsLicensed", true}, {"TransferStatus", "Complete"}, {"LastAccess", gf::utc(now - 2 * HOUR - 30 * 60)}}),
         player(402, "Hamburg", {{"IsLicensed", false}, {"TransferStatus", "OVERDUE"}, {"LastAccess", gf::utc(now - HOUR - 10 * 60)},
                                 {"CustomId", "hh"}, {"Address", "Hafenstr. 1"}, {"PostCode", "20457"}, {"City", "Hamburg"},
                                 {"IsInstalled", true}}),
         player(403, "Munich", {{"IsLicensed", true}, {"TransferStatus", "Complete"}, {"LastAccess", gf::utc(now - 9 * HOUR - 15 * 60)}}),
         player(404, "Lab", json::object()),
         player(405, "Gone", {{"BoxState", "Deleted"}, {"IsLicensed", false}})}))},
                                .tls = true}};
    const std::string head =
        "There are 3 players with warnings: 2 unlicensed, 1 transfer overdue, 2 accessed > 8 hours ago. "
        "4 players checked. Filter: --box-state=['activated']\n\n";
    const std::string hamburg = fmt::format("{} (1h 10m ago)", gf::shown(now - HOUR - 10 * 60));
    const std::string munich = fmt::format("{} (9h 15m ago) [WARNING]", gf::shown(now - 9 * HOUR - 15 * 60));
    // Munich's cell is the longest in the last column because of its mark, so its length sets the
    // column width; the rule below the headings has one dash more for the closing blank.
    const std::size_t w = munich.size();
    harness::check_case(
        PLUGIN,
        {"short", gf::args(server),
         head +
             fmt::format("Box ID ! License Type ! Name    ! Box State ! Lic             ! Transfer          ! {0:<{3}} \n"
                         "-------+--------------+---------+-----------+-----------------+-------------------+-{4}\n"
                         "GF-402 ! Player       ! Hamburg ! Activated ! False [WARNING] ! OVERDUE [WARNING] ! {1:<{3}} \n"
                         "GF-403 ! Player       ! Munich  ! Activated ! True            ! Complete          ! {2} \n"
                         "GF-404 ! Player       ! Lab     ! Activated ! None [WARNING]  ! None              ! None [WARNING]",
                         "Last Access", hamburg, munich, w, std::string(w + 1, '-')) +
             perfdata(4, 2, 1, 2, 3),
         1},
        gf::options());
    // The same players in the wide table: columns such as ZIP and Inst appear, and fields the
    // server did not send read None.
    harness::check_case(
        PLUGIN,
        {"lengthy", gf::args(server, {"--lengthy"}),
         head +
             fmt::format("Custom ID ! Box ID ! License Type ! Name    ! Address     ! ZIP   ! City    ! Box State ! "
                         "Inst ! Lic             ! Transfer          ! {0:<{3}} \n"
                         "----------+--------+--------------+---------+-------------+-------+---------+-----------+-"
                         "-----+-----------------+-------------------+-{4}\n"
                         "hh        ! GF-402 ! Player       ! Hamburg ! Hafenstr. 1 ! 20457 ! Hamburg ! Activated ! "
                         "True ! False [WARNING] ! OVERDUE [WARNING] ! {1:<{3}} \n"
                         "None      ! GF-403 ! Player       ! Munich  ! None        ! None  ! None    ! Activated ! "
                         "None ! True            ! Complete          ! {2} \n"
                         "None      ! GF-404 ! Player       ! Lab     ! None        ! None  ! None    ! Activated ! "
                         "None ! None [WARNING]  ! None              ! None [WARNING]",
                         "Last Access", hamburg, munich, w, std::string(w + 1, '-')) +
             perfdata(4, 2, 1, 2, 3),
         1},
        gf::options());
}

// A last access exactly --warning hours ago is not overdue; a second more is.
TEST(SignageClients, ExactlyTheWarningAgeIsFine) {
    // The helper hands over the second in which the run is judged. A is 3600 seconds old, which is
    // not above the limit of one hour; B is 3601 and is.
    const auto run = gf::run_at_the_boundary(PLUGIN, [](long long now) {
        return json::array({gf::route("Players", json::array({player(1, "A", {{"IsLicensed", true}, {"LastAccess", gf::utc(now - HOUR)}}),
                                                              player(2, "B", {{"IsLicensed", true}, {"LastAccess", gf::utc(now - HOUR - 1)}})}))});
    });
    // If the clock moves on during the run, A would be late too, so such a run proves nothing and
    // the test is skipped.
    if (!run) GTEST_SKIP() << "no run finished within the second it started in";
    // The last cell takes 41 characters, 19 for the time and 22 for the age with its mark. The
    // heading is 11 long, so 30 blanks fill the column and one closes it; the rule has 42 dashes.
    harness::check_case(run->result, {"boundary", {},
                                 "There is 1 player with warnings: 0 unlicensed, 0 transfer overdue, 1 accessed > 1 hour "
                                 "ago. 2 players checked. Filter: --box-state=['activated']\n\n"
                                 "Box ID ! License Type ! Name ! Box State ! Lic  ! Transfer ! Last Access" + std::string(31, ' ') + "\n"
                                 "-------+--------------+------+-----------+------+----------+-" + std::string(42, '-') + "\n"
                                 "GF-2   ! Player       ! B    ! Activated ! True ! None     ! " +
                                     gf::shown(run->at - HOUR - 1) + " (1h 1s ago) [WARNING]" + perfdata(2, 0, 0, 1, 1),
                                 1});
}

// The 11th player with warnings is counted but left out of the table.
TEST(SignageClients, TableOfTenPlayers) {
    json players = json::array();
    std::string rows;
    // Ids 10 to 20 make 11 players, and with two digits each the box ids have equal width. Player
    // 20 gets no expected row, and row 19 ends without a blank because it is the last one shown.
    for (int i = 10; i <= 20; ++i) {
        players.push_back(player(i, "P", {{"IsLicensed", false}}));
        if (i < 20) rows += fmt::format("\nGF-{}  ! Player       ! P    ! Activated ! False [WARNING] ! None     ! None [WARNING]{}", i, i < 19 ? " " : "");
    }
    harness::TempDir tmp;
    const std::string file = tmp.write("players", players.dump());
    // The players have no last access either, so each counts as unlicensed and as overdue in
    // access: 11 in both, and still 11 warnings.
    harness::check_case(PLUGIN, {"truncated", {"-H", "x", "--token", "t", "--test", file + ",,0"},
                                 "There are 11 players with warnings: 11 unlicensed, 0 transfer overdue, 11 accessed > "
                                 "8 hours ago. 11 players checked. Filter: --box-state=['activated']\n\n"
                                 "Attention: Table below is truncated, showing first 10 items.\n"
                                 "Box ID ! License Type ! Name ! Box State ! Lic             ! Transfer ! Last Access    \n"
                                 "-------+--------------+------+-----------+-----------------+----------+----------------" +
                                     rows + perfdata(11, 11, 0, 11, 11),
                                 1});
}

TEST(SignageClients, Failures) {
    // The access time has an offset instead of the closing Z, which does not fit the expected
    // format.
    harness::HttpServer server{{.extra = {gf::route("Players", json::array({player(1, "A", {{"LastAccess", "2024-05-01T10:00:00+02:00"}})}))},
                                .tls = true}};
    const harness::Case cases[] = {
        {"bad time", gf::args(server),
         "std::invalid_argument: time data \"2024-05-01T10:00:00+02:00\" does not match format "
         "\"%Y-%m-%dT%H:%M:%SZ\"\n",
         3},
        {"invalid regex", gf::args(server, {"--box-id", "(?<"}), "", 3},
    };
    for (const auto& c : cases) {
        // An empty expected output marks the case whose text ends in the regex library's own
        // words; just its start is compared.
        if (c.out.empty()) {
            const auto r = harness::run_plugin(PLUGIN, c.args, gf::options());
            EXPECT_EQ(r.code, 3);
            EXPECT_TRUE(r.out.starts_with("Invalid regex \"(?<\": ")) << r.out;
            continue;
        }
        harness::check_case(PLUGIN, c, gf::options());
    }
    // Two runs, one request: the invalid pattern ended its run before the players were asked for.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
