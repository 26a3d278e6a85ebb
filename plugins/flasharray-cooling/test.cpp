// flasharray-cooling: the judgement of fans from canned answers, and one
// plugin's whole way to a stand-in array over TLS. The frame's sessions and
// tries are tested with lib::huawei (lib/families/huawei_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/flasharray.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using harness::Case;
using harness::flasharray::canned;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "flasharray-cooling";

const std::string FANS_TABLE =
    "UUID   ! Location   ! Runlevel   ! Health    ! Running   \n"
    "-------+------------+------------+-----------+-----------\n"
    "207:0A ! CTE0.FAN 0 ! normal (1) ! [OK]      ! [OK]      \n"
    "207:0B ! CTE0.FAN 1 ! high (2)   ! [WARNING] ! [OK]      \n"
    "207:0C ! CTE0.FAN 2 ! Unknown    ! [OK]      ! [WARNING] \n";
const std::string FANS_PERFDATA =
    "|'207:0A_HEALTHSTATUS'=1;;2;0;2 '207:0A_RUNNINGSTATUS'=2;;;0; '207:0A_RUNLEVEL'=1;2;;0;2 "
    "'207:0B_HEALTHSTATUS'=2;;2;0;2 '207:0B_RUNNINGSTATUS'=27;;;0; '207:0B_RUNLEVEL'=2;2;;0;2 "
    "'207:0C_HEALTHSTATUS'=1;;2;0;2 '207:0C_RUNNINGSTATUS'=99;;;0; '207:0C_RUNLEVEL'=7;2;;0;2\n";

TEST(FlasharrayCooling, CannedAnswers) {
    // A faulty fan is a warning; so is a running code no table lists.
    const Case cases[] = {
        {"fans", canned(PLUGIN, "fans.json"),
         "There are warnings.\n\n" + FANS_TABLE + "\nFetched API 0 times" + FANS_PERFDATA, 1},
        {"always ok", canned(PLUGIN, "fans.json", {"--always-ok"}),
         "There are warnings.\n\n" + FANS_TABLE + "\nFetched API 0 times (always ok)" + FANS_PERFDATA, 0},
        {"no fans", canned(PLUGIN, "none.json"), "The array lists no fans.\n\n\nFetched API 0 times\n", 0},
        {"API error, also with --always-ok", canned(PLUGIN, "error.json", {"--always-ok"}),
         "The system is busy. Try again later.\n", 3},
        {"empty answer", canned(PLUGIN, "empty.json"), "Got no valuable response from https://array:8088.\n", 3},
        {"field missing", canned(PLUGIN, "no-health.json"),
         "lib::jsonpath::Missing: missing \"HEALTHSTATUS\" in the answer\n", 3},
        {"not JSON", canned(PLUGIN, "html.txt"), "std::invalid_argument: the canned answer is not JSON\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(FlasharrayCooling, UrlMustBeHttp) {
    auto args = canned(PLUGIN, "fans.json");
    args[1] = "array:8088";
    harness::check_case(PLUGIN, {"scheme", args, "--url parameter has to start with \"http://\" or https://\".\n", 3});
}

TEST(FlasharrayCooling, ArrayOverVerifiedTls) {
    const json fans = json::parse(harness::read_file(harness::fixture(PLUGIN, "fans.json")));
    harness::HttpServer array({.extra = {{{"request", {{"method", "POST"}, {"path", "/deviceManager/rest/dev1/sessions"}}},
                                          {"answer", {{"json", {{"data", {{"iBaseToken", "t1"}}}, {"error", {{"code", 0}}}}},
                                                      {"cookies", {{"session", "c1"}}}}}},
                                         {{"request", {{"method", "GET"}, {"path", "/deviceManager/rest/dev1/fan"}}},
                                          {"auth", {{"header", {{"iBaseToken", "t1"}}}}},
                                          {"answer", {{"json", fans}}}}},
                               .tls = true});
    // A time-out that a busy machine's TLS handshakes keep to.
    auto args = harness::flasharray::login(array.url(""));
    args.insert(args.end(), {"--timeout", "30"});
    harness::TempDir tmp;
    harness::RunOptions trusting{.tmpdir = tmp.path(), .binds = {harness::TestCa::shared().trusted()}};
    harness::check_case(PLUGIN, {"trusted", args, "There are warnings.\n\n" + FANS_TABLE + "\nFetched API 1 time" + FANS_PERFDATA, 1},
                        trusting);

    // Without the CA the certificate is refused, unless --insecure.
    const auto untrusted = harness::run_plugin(PLUGIN, args);
    EXPECT_EQ(untrusted.code, 3);
    EXPECT_TRUE(untrusted.out.starts_with("URL error \"SSL certificate problem")) << untrusted.out;
    auto insecure = args;
    insecure.push_back("--insecure");
    EXPECT_EQ(harness::run_plugin(PLUGIN, insecure).code, 1);
    // A login and a request for each run that reached it (each run its own cache).
    EXPECT_EQ(array.requests().size(), 4u);
}

}  // namespace
