// gateway-os-eol: judges the FortiOS release of a FortiGate appliance,
// read from its REST API, against its end-of-life date.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base.hpp"
#include "lib/eol_plugin.hpp"
#include "lib/jsonpath.hpp"
#include "lib/txt.hpp"
#include "lib/url.hpp"

#include <fmt/format.h>

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the FortiOS release of a FortiGate appliance reaches its end of life (shifted by "
    "--offset-eol). The version comes from the appliance's REST API "
    "(/api/v2/monitor/system/firmware/).";

constexpr long long DEFAULT_TIMEOUT = 3;

constexpr ExtraOption OPTIONS[] = {
    {"-H", "--hostname", Field::HOSTNAME, "The appliance's address, optionally with \":port\".", ""},
    {"", "--password", Field::PASSWORD, "The appliance's REST API access token.", ""},
};

// The firmware version the appliance reports as current ("v7.2.8").
std::string firmware_version(const Options& args) {
    const auto answer = lib::base::coe(lib::url::fetch_json(
        fmt::format("https://{}/api/v2/monitor/system/firmware/?access_token={}", args.HOSTNAME,
                    lib::url::quote(args.PASSWORD)),
        {.insecure = args.INSECURE, .no_proxy = args.NO_PROXY, .timeout = args.TIMEOUT}));
    return lib::txt::json2str(lib::jsonpath::get(answer, "results.current.version"));
}

void adjust(Found& found) { std::erase(found.version, 'v'); }

constexpr Deliverable DELIVERABLE{
    .name = "gateway-os-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "fortios",
    .product = "FortiOS",
    .options = OPTIONS,
    .find = firmware_version,
    .adjust = adjust,
    .not_found = "FortIOS not found.",
    .timeout = DEFAULT_TIMEOUT,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
