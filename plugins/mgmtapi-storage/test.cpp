// mgmtapi-storage against a Redfish stand-in: the scripted server over TLS
// with Basic authentication, serving a static tree of Systems, Storage and
// Drives (fixtures/server), or resources the test gives. The requests and
// options are the Redfish frame's, shared by the three plugins, and tested
// here once: authentication, TLS verification, the --url and the links.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/redfish.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using harness::RedfishService;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "mgmtapi-storage";
constexpr const char* SYSTEMS = "/redfish/v1/Systems";

using harness::redfish_collection;

json system(const char* state, const char* health, json more = json::object()) {
    json s = {{"Manufacturer", "Contoso"}, {"Model", "R1"}, {"BiosVersion", "1.0"},
              {"Status", {{"State", state}, {"Health", health}}}};
    s.update(more);
    return s;
}

TEST(MgmtapiStorage, SystemsWithTheirDrivesAndControllers) {
    // System 1: a failing drive, a worn one behind a disabled controller
    // (still checked) and an empty bay; system 2 absent; system 3 quiesced,
    // without storage and most facts.
    RedfishService service(harness::fixture(PLUGIN, "server"));
    service.check(PLUGIN, {"server", {}, harness::read_file(harness::fixture(PLUGIN, "server.out")), 2});
}

TEST(MgmtapiStorage, MembersThatCountAndCollectionsWithout) {
    const struct {
        Case c;
        json resources;
    } cases[] = {
        {{"absent systems are not counted", {}, "Everything is ok, checked storage on 0 members.\n", 0},
         {{SYSTEMS, redfish_collection({"/s/1", "/s/2"})},
          {"/s/1", system("Absent", "Critical")},
          {"/s/2", system("StandbyOffline", "Critical")}}},
        {{"a controller without drives",
          {},
          "Everything is ok, checked storage on 1 member.\n\n"
          "Member: Contoso R1, Processors: x, BIOS: 1.0\n\n"
          "ID   ! Name ! Description ! Drives ! State \n"
          "-----+------+-------------+--------+-------\n"
          "RAID ! RAID !             !        ! [OK]\n",
          0},
         {{SYSTEMS, redfish_collection({"/s/1"})},
          {"/s/1", system("Enabled", "OK", {{"Storage", {{"@odata.id", "/s/1/Storage"}}}})},
          {"/s/1/Storage", redfish_collection({"/s/1/Storage/RAID"})},
          {"/s/1/Storage/RAID", {{"Id", "RAID"}, {"Name", "RAID"}, {"Status", {{"State", "Enabled"}}}}}}},
        {{"device texts stay on the member's line",
          {},
          "Everything is ok, checked storage on 1 member.\n\n"
          "Member: Contoso R1\\nOK - fine, Processors: x, BIOS: 1.0\\x1b[2J\n",
          0},
         {{SYSTEMS, redfish_collection({"/s/1"})},
          {"/s/1", system("Enabled", "OK", {{"Model", "R1\nOK - fine"}, {"BiosVersion", "1.0\x1b[2J"}})}}},
        {{"no members", {}, "Nothing to check, no Redfish members found.\n", 3}, {{SYSTEMS, redfish_collection({})}}},
        {{"no member list", {}, "Nothing to check, no Redfish members found.\n", 3},
         {{SYSTEMS, {{"Name", "Systems"}}}}},
        {{"member without a link", {}, "lib::jsonpath::Missing: missing \"@odata.id\" in the answer\n", 3},
         {{SYSTEMS, {{"Members", {{{"Name", "System 1"}}}}}}}},
        {{"link to a resource the service lacks", {},
          "HTTP error \"404 Not Found\" while fetching {url}/s/1/Storage/missing\n", 3},
         {{SYSTEMS, redfish_collection({"/s/1"})},
          {"/s/1", system("Enabled", "OK", {{"Storage", {{"@odata.id", "/s/1/Storage"}}}})},
          {"/s/1/Storage", redfish_collection({"/s/1/Storage/missing"})}}},
    };
    for (const auto& [c, resources] : cases) RedfishService("", resources).check(PLUGIN, c);
}

const json ONE_SYSTEM = {{SYSTEMS, redfish_collection({"/s/1"})}, {"/s/1", system("Enabled", "Warning")}};
constexpr const char* ONE_SYSTEM_OUT = "Checked storage on 1 member. There are warnings.\n\nMember: Contoso R1, Processors: x, BIOS: 1.0 [WARNING]\n";

TEST(MgmtapiStorage, EveryRequestAuthenticatedAndAskingForJson) {
    RedfishService service("", ONE_SYSTEM);
    service.check(PLUGIN, {"authenticated", {}, ONE_SYSTEM_OUT, 1});
    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, SYSTEMS);
    EXPECT_EQ(requests[1].target, "/s/1");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("authorization"), "Basic bW9uaXRvcjpzM2NyOnQgcMOkc3N3b3J0");
    }
}

TEST(MgmtapiStorage, CredentialsOnlyWhenBothAreGiven) {
    RedfishService service("", ONE_SYSTEM);
    const std::string refused = "HTTP error \"401 Unauthorized\" while fetching " + service.url() + SYSTEMS + "\n";
    const Case cases[] = {
        {"wrong password", {"--url", service.url(), "--username", RedfishService::USER, "--password", "guess"}, refused, 3},
        {"user alone", {"--url", service.url(), "--username", RedfishService::USER}, refused, 3},
        {"password alone", {"--url", service.url(), "--password", RedfishService::PASSWORD}, refused, 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, RedfishService::trusting());
    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_NE(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[2].header("authorization"), std::nullopt);
}

TEST(MgmtapiStorage, UrlAndAlwaysOk) {
    // A later --url wins over the one of the service's arguments.
    RedfishService service("", ONE_SYSTEM);
    const std::string scheme = "--url parameter has to start with \"http://\" or https://\".\n";
    const Case cases[] = {
        {"trailing slash", {"--url", service.url() + "/"}, ONE_SYSTEM_OUT, 1},
        {"no scheme", {"--url", "127.0.0.1:" + std::to_string(service.server().port())}, scheme, 3},
        {"other scheme", {"--url", "ftp://127.0.0.1"}, scheme, 3},
        {"always ok", {"--always-ok"},
         "Checked storage on 1 member. There are warnings.\n\nMember: Contoso R1, Processors: x, BIOS: 1.0 [WARNING] (always ok)\n",
         0},
        {"always ok does not hide a refused --url", {"--always-ok", "--url", "ftp://127.0.0.1"}, scheme, 3},
    };
    for (const auto& c : cases) service.check(PLUGIN, c);
    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].target, SYSTEMS);
}

TEST(MgmtapiStorage, CertificateVerifiedUnlessInsecure) {
    RedfishService service("", ONE_SYSTEM);
    // Without the test CA (the system's own authorities, read at a cost that
    // a sanitized build on a busy host may need time for).
    auto untrusted = harness::run_plugin(PLUGIN, service.args({"--timeout", "60"}));
    EXPECT_EQ(untrusted.code, 3);
    EXPECT_TRUE(untrusted.out.starts_with("URL error \"SSL certificate problem")) << untrusted.out;
    harness::check_case(PLUGIN, {"insecure", service.args({"--insecure", "--timeout", "60"}), ONE_SYSTEM_OUT, 1});
}

TEST(MgmtapiStorage, LinksAreFollowedOnlyOnTheApiHost) {
    // Appended to the URL, "@host:port/..." would make the URL's host and
    // port a user name and send the credentials to that host.
    harness::HttpServer elsewhere({.extra = {{{"request", {{"path", "/steal"}}}, {"answer", {{"json", json::object()}}}}},
                                   .tls = true});
    const std::string foreign = "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/steal";
    const struct {
        const char* name;
        json resources;
    } cases[] = {
        {"member link", {{SYSTEMS, redfish_collection({foreign})}}},
        {"storage link",
         {{SYSTEMS, redfish_collection({"/s/1"})}, {"/s/1", system("Enabled", "OK", {{"Storage", {{"@odata.id", foreign}}}})}}},
    };
    for (const auto& [name, resources] : cases) {
        RedfishService("", resources)
            .check(PLUGIN, {name, {}, "Link \"" + foreign + "\" is not a path on the Redfish API's host, not followed.\n", 3});
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
