// gateway-os-eol against a FortiGate stand-in: testing/httpd.py over TLS on
// loopback answering the firmware request. The same server serves the
// end-of-life API where a test asks for it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "gateway-os-eol";
constexpr const char* FIRMWARE = "/api/v2/monitor/system/firmware/?access_token=";

json firmware(const json& version) { return {{"body", json({{"results", {{"current", {{"version", version}}}}}}).dump()}}; }

class GatewayOsEol : public ::testing::Test {
protected:
    harness::EolSetup eol;
    harness::TempDir dir;
    harness::Certificate certificate = harness::self_signed_certificate(dir.path());
    std::string routes = dir.write(
        "routes.json",
        json({{std::string(FIRMWARE) + "6.0/token%20x", firmware("v6.0.17")},
              {std::string(FIRMWARE) + "v-inside", firmware("v5.6v.14")},
              {std::string(FIRMWARE) + "empty", firmware("")},
              {std::string(FIRMWARE) + "only-v", firmware("v")},
              {std::string(FIRMWARE) + "number", firmware(5)},
              {std::string(FIRMWARE) + "no-current", {{"body", R"({"results": {"available": []}})"}}},
              {std::string(FIRMWARE) + "html", {{"body", "<html>login</html>"}}},
              {"/api/fortios.json", {{"body", R"([{"cycle": "5.6", "eol": "2999-09-30"}])"}}}})
            .dump());
    harness::Server appliance{harness::httpd({"--routes", routes, "--tls", certificate.cert, certificate.key})};
    std::string host = "127.0.0.1:" + std::to_string(appliance.port());

    Case with(const char* name, const char* token, std::string out, int code) {
        return {name, {"-H", host, "--password", token, "--insecure"}, std::move(out), code};
    }
};

TEST_F(GatewayOsEol, FirmwareVersionJudgedByTheBuiltInTable) {
    const Case cases[] = {
        with("token percent-encoded, \"/\" kept", "6.0/token x",
             "FortiOS v6.0.17 (EOL 2022-09-29 -30d [WARNING])|'gateway-os-eol'=6.017;;;0;\n", 1),
        with("every v removed", "v-inside", "FortiOS v5.6.14 (version 5.6.14 unknown)|'gateway-os-eol'=5.614;;;0;\n", 3),
        with("a number", "number", "FortiOS v5 (version 5 unknown)|'gateway-os-eol'=5.0;;;0;\n", 3),
        with("empty version", "empty", "FortIOS not found.\n", 3),
        with("nothing but v", "only-v", "FortIOS not found.\n", 3),
        with("answer without the version", "no-current",
             "lib::jsonpath::Missing: missing \"results.current.version\" in the answer\n", 3),
        with("not JSON", "html", "ValueError: No JSON object could be decoded\n", 3),
        with("refused token", "wrong",
             "HTTP error \"404 Not Found\" while fetching https://" + host+
                 "/api/v2/monitor/system/firmware/?access_token********\n",
             3),
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

TEST_F(GatewayOsEol, CertificateVerifiedUnlessInsecure) {
    auto r = harness::run_plugin(PLUGIN, {"-H", host, "--password", "6.0/token x"}, eol.options());
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.starts_with("URL error \"")) << r.out;
    EXPECT_NE(r.out.find("/api/v2/monitor/system/firmware/?access_token********\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("token x"), std::string::npos) << r.out;
}

TEST_F(GatewayOsEol, InsecureHoldsForTheEndOfLifeApiToo) {
    eol.api = "https://" + host;
    harness::check_case(PLUGIN,
                        with("served", "v-inside", "FortiOS v5.6.14 (EOL 2999-09-30 -30d)|'gateway-os-eol'=5.614;;;0;\n", 0),
                        eol.options());
}

}  // namespace
