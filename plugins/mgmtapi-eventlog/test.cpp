// mgmtapi-eventlog against a Redfish stand-in: the scripted server over TLS
// with Basic authentication, serving a service root, the managers and their
// event logs under the vendor's log path (fixtures/server), or resources
// the test gives.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/redfish.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using harness::RedfishService;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "mgmtapi-eventlog";
constexpr const char* MANAGERS = "/redfish/v1/Managers";

json collection(const std::vector<json>& members) { return {{"Members", members}}; }

TEST(MgmtapiEventlog, EntriesOfEveryManager) {
    // The root names no Vendor but an Oem key "Dell": the log is
    // LogServices/Sel. The second manager's log holds only OK entries.
    RedfishService service(harness::fixture(PLUGIN, "server"));
    harness::check_case(PLUGIN, {"server", service.args(), "", 2}, RedfishService::trusting());
}

}  // namespace
