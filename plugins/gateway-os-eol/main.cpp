// gateway-os-eol: judges the FortiOS release of a FortiGate appliance against
// its end-of-life date and tells of newer releases.
#include <string>

#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/fortios.hpp"
#include "lib/frames/api.hpp"
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

// The firmware version the appliance reports as current ("v7.2.8").
std::string firmware_version(const eol::Options& args) {
    const auto answer = lib::api::get(args, {.url = lib::fortios::url(args, "monitor/system/firmware/")}).json;
    return lib::txt::json2str(lib::jsonpath::get(answer, "results.current.version"));
}

void without_v(eol::Found& found) { std::erase(found.version, 'v'); }

constexpr eol::Deliverable ROW = {
    .name = "gateway-os-eol",
    .version = VERSION,
    .slug = "fortios",
    .product = "FortiOS",
    .what = "the FortiOS release of a FortiGate appliance",
    .source = "the appliance's REST API (/api/v2/monitor/system/firmware/)",
    .options = {eol::ExtraOption{"-H", "--hostname", eol::Field::Hostname,
                            "The appliance's address, optionally with \":port\".", ""},
                eol::ExtraOption{"", "--password", eol::Field::Password, "The appliance's REST API access token.", ""}},
    .find = firmware_version,
    .adjust = without_v,
    .not_found = "FortIOS not found.",
    .timeout = 3,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
