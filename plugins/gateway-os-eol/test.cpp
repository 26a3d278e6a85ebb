// gateway-os-eol against a FortiGate stand-in: the scripted server over TLS
// on loopback answering the firmware request, its certificate signed by the
// test CA. The same server serves the end-of-life API where a test asks for
// it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/eol.hpp"
#include "testing/run.hpp"
#include "testing/http.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "gateway-os-eol";
constexpr const char* FIRMWARE = "/api/v2/monitor/system/firmware/?access_token=";

// The route of the firmware request with this token (as sent, percent-encoded).
json firmware(const std::string& token, const json& answer) {
    return {{"request", {{"path", std::string(FIRMWARE) + token}}}, {"answer", answer}};
}
json current_version(const json& v) { return {{"json", {{"results", {{"current", {{"version", v}}}}}}}}; }

class GatewayOsEol : public ::testing::Test {
protected:
    harness::EolSetup eol;
    harness::HttpServer appliance{
        {.extra = {firmware("6.0/token%20x", current_version("v6.0.17")),
                   firmware("v-inside", current_version("v5.6v.14")),
                   firmware("empty", current_version("")),
                   firmware("only-v", current_version("v")),
                   firmware("number", current_version(5)),
                   firmware("no-current", {{"body", R"({"results": {"available": []}})"}}),
                   firmware("html", {{"body", "<html>login</html>"}}),
                   {{"request", {{"path", "/api/fortios.json"}}},
                    {"answer", {{"body", R"([{"cycle": "5.6", "eol": "2999-09-30"}])"}}}}},
         .tls = true}};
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
    // Reading the system's trusted certificates costs a sanitized build half a
    // second of processor time: more than the default time-out on a busy host.
    auto r = harness::run_plugin(PLUGIN, {"-H", host, "--password", "6.0/token x", "--timeout", "30"}, eol.options());
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.starts_with("URL error \"SSL certificate problem")) << r.out;
    EXPECT_NE(r.out.find("/api/v2/monitor/system/firmware/?access_token********\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("token x"), std::string::npos) << r.out;

    auto trusting = eol.options();
    trusting.binds = {harness::TestCa::shared().trusted()};
    harness::check_case(PLUGIN,
                        {"verified", {"-H", host, "--password", "6.0/token x"},
                         "FortiOS v6.0.17 (EOL 2022-09-29 -30d [WARNING])|'gateway-os-eol'=6.017;;;0;\n", 1},
                        trusting);
}

TEST_F(GatewayOsEol, InsecureHoldsForTheEndOfLifeApiToo) {
    eol.api = "https://" + host;
    harness::check_case(PLUGIN,
                        with("served", "v-inside", "FortiOS v5.6.14 (EOL 2999-09-30 -30d)|'gateway-os-eol'=5.614;;;0;\n", 0),
                        eol.options());
}

// JSON nested 100 000 deep (200 KB) from the appliance or from the
// end-of-life API ends UNKNOWN naming the limit, not with a crash.
TEST_F(GatewayOsEol, DeepJsonEndsUnknownNamingTheLimit) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    harness::HttpServer hostile{{.extra = {firmware("deep", {{"body", deep}}), firmware("v5", current_version("v5.6.14")),
                                           {{"request", {{"path", "/api/fortios.json"}}}, {"answer", {{"body", deep}}}}},
                                 .tls = true}};
    host = "127.0.0.1:" + std::to_string(hostile.port());
    eol.api = "https://" + host;
    const std::string out = "lib::jsonpath::TooDeep: JSON nested deeper than 100 levels\n";
    harness::check_case(PLUGIN, with("deep firmware answer", "deep", out, 3), eol.options());
    harness::check_case(PLUGIN, with("deep API answer", "v5", out, 3), eol.options());
    EXPECT_EQ(eol.entry("fortios"), std::nullopt);
}

}  // namespace
