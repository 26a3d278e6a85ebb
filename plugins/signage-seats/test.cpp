// signage-seats on canned licence lists and against the scripted HTTPS
// server standing in for a Grassfish server.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/grassfish.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace gf = harness::grassfish;

constexpr const char* PLUGIN = "signage-seats";

// Shared by the plain and the --always-ok case. Used is the total minus the available, 50 - 12 =
// 38. The label of "Premium Player" is put in lower case but keeps its blank, which is why the
// quotes around labels matter.
const std::string EXHAUSTED =
    "No more licenses available: Premium Player, Kiosk\n\n"
    "License Type   ! Usage                       \n"
    "---------------+-----------------------------\n"
    "Player         ! 38/50 (12 available)        \n"
    "Premium Player ! 5/5 (0 available [WARNING]) \n"
    "Kiosk          ! 2/2 (0 available [WARNING])"
    "|'grassfish_lic_player_used'=38;;;0;50 'grassfish_lic_premium player_used'=5;;;0;5 "
    "'grassfish_lic_kiosk_used'=2;;;0;2\n";

TEST(SignageSeats, CannedAnswers) {
    // The --always-ok case inserts its mark before the first "|". That finds the start of the
    // performance data, because the table separates its columns with "!". The case without
    // licences expects no table and no performance data, and its text ends in a single line break
    // although the plugin's message ends in two. One licence left, as for Kiosk in the third case,
    // is enough for OK. Text that is not JSON ends with code 3.
    const harness::Case cases[] = {
        {"exhausted", harness::canned(PLUGIN, "licences.json", {"-H", "x", "--token", "t"}), EXHAUSTED, 1},
        {"always ok", harness::canned(PLUGIN, "licences.json", {"-H", "x", "--token", "t", "--always-ok"}),
         EXHAUSTED.substr(0, EXHAUSTED.find('|')) + " (always ok)" + EXHAUSTED.substr(EXHAUSTED.find('|')), 0},
        {"some left", harness::canned(PLUGIN, "licences-left.json", {"-H", "x", "--token", "t"}),
         "Everything is ok.\n\n"
         "License Type ! Usage                \n"
         "-------------+----------------------\n"
         "Player       ! 38/50 (12 available) \n"
         "Kiosk        ! 1/2 (1 available)"
         "|'grassfish_lic_player_used'=38;;;0;50 'grassfish_lic_kiosk_used'=1;;;0;2\n",
         0},
        {"no licences", harness::canned(PLUGIN, "no-licences.json", {"-H", "x", "--token", "t"}),
         "The server lists no license types.\n", 0},
        // Separators in a type are written visibly: in the summary, the
        // table and the performance-data label alike.
        {"types holding separators", harness::canned(PLUGIN, "separators.json", {"-H", "x", "--token", "t"}),
         "No more licenses available: Wall\\u2028Screen\n\n"
         "License Type     ! Usage                       \n"
         "-----------------+-----------------------------\n"
         "Wall\\u2028Screen ! 4/4 (0 available [WARNING]) \n"
         "Kiosk\\nOK        ! 1/2 (1 available)"
         "|'grassfish_lic_wall\\u2028screen_used'=4;;;0;4 'grassfish_lic_kiosk\\nok_used'=1;;;0;2\n",
         1},
        {"no JSON", {"-H", "x", "--token", "t", "--test", "<html>,,0"},
         "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// The request goes over verified TLS with the API key in its header.
TEST(SignageSeats, AsksTheServer) {
    // One type with none of its 3 licences left, so a correct run ends with code 1 and cannot be
    // confused with an empty or failed answer.
    harness::HttpServer server{{.extra = {gf::route("Licenses", {{{"Type", "Player"}, {"TotalCount", 3},
                                                                  {"AvailableCount", 0}}})},
                                .tls = true}};
    // Answers under another base path and version, and with an empty object, which the plugin must
    // report as no result.
    harness::HttpServer empty{{.extra = {{{"request", {{"path", "/api/v2/Licenses"}}},
                                          {"answer", {{"json", json::object()}}}}},
                               .tls = true}};
    // Expected twice: from the verified run and from the one with --insecure at the end.
    const std::string answer =
        "No more licenses available: Player\n\n"
        "License Type ! Usage                       \n"
        "-------------+-----------------------------\n"
        "Player       ! 3/3 (0 available [WARNING])|'grassfish_lic_player_used'=3;;;0;3\n";
    const std::string licenses = fmt::format("https://localhost:{}{}Licenses", server.port(), gf::API);
    // Has to be the first run against this server, because the requests are counted right after
    // it.
    harness::check_case(PLUGIN, {"verified", gf::args(server), answer, 1}, gf::options());
    const auto requests = server.requests();
    // An ASSERT, since the lines below read the first element and must not run on an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string(gf::API) + "Licenses");
    EXPECT_EQ(requests[0].header("X-ApiKey"), gf::KEY);

    // Host, port and token are spelled out so that a different key can be sent; the message must
    // name the full address that was refused.
    harness::check_case(PLUGIN,
                        {"wrong key", {"-H", "localhost", "--port", std::to_string(server.port()), "--token", "guess"},
                         "HTTP error \"401 Unauthorized\" while fetching " + licenses + "\n", 3},
                        gf::options());
    // The base path "/api" and the version "2" have to come together as "/api/v2/Licenses", the
    // only path this server was given.
    harness::check_case(PLUGIN,
                        {"no result", {"-H", "localhost", "--port", std::to_string(empty.port()), "--token", "t",
                                       "-u", "/api", "--api-version", "2"},
                         fmt::format("There was no result from https://localhost:{}/api/v2/Licenses.\n", empty.port()),
                         3},
                        gf::options());

    // Without the test CA the certificate is not trusted, unless --insecure.
    harness::RunOptions untrusted;
    // Code 3 and the start of the message are enough here; the text after "URL error" is left
    // open.
    const auto refused = harness::run_plugin(PLUGIN, gf::args(server), untrusted);
    EXPECT_EQ(refused.code, 3);
    EXPECT_TRUE(refused.out.starts_with("URL error ")) << refused.out;
    // Same server and same run options as the refused run, so the flag alone makes the difference.
    harness::check_case(PLUGIN, {"insecure", gf::args(server, {"--insecure"}), answer, 1}, untrusted);
}

}  // namespace
