// mgmtapi-eventlog: the system event log of every manager behind a Redfish
// API, judged by the severity of its entries.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/redfish.hpp"

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the system event log of every manager behind a Redfish API (DMTF), under the log path "
    "of the vendor, by the severity of its entries.";

namespace redfish = lib::redfish;

void main_(int argc, char** argv) {
    const auto args = redfish::parse_args(argc, argv, DESCRIPTION, VERSION);
    const redfish::Api api(args);

    const std::string_view log = redfish::log_path(redfish::get_vendor(api.get("/redfish/v1/")));
    int state = lib::base::STATE_OK;
    long long checked = 0;
    std::string msg;
    for (const auto& member : api.top_members("/redfish/v1/Managers")) {
        ++checked;
        const std::string path = redfish::link(member);
        const auto [lines, own] = redfish::get_manager_logservices_sel_entries(api.get(path + std::string(log)));
        if (lines.empty()) continue;
        msg += lib::txt::printable(path) + "\n" + lines + "\n";
        state = lib::base::get_worst(state, own);
    }
    lib::base::oao(redfish::summary("SEL", checked, state) + msg, state, "", args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
