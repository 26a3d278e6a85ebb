// expense-cloud-incidents: the service status of the expense cloud's data
// centers, from the status history of its public dashboard: degradation
// gives WARN, disruption CRIT.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;
namespace base = lib::base;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks the service status of one data center of the expense cloud on its public status dashboard: "
    "degradation gives WARN, disruption CRIT.";

constexpr long long DEFAULT_TIMEOUT = 3;
// Doubles as the marker for the whole list: main_ compares the chosen service with it and then
// walks SERVICES. It is not looked up in the answer.
constexpr const char* DEFAULT_SERVICE = "All";
// The dashboard's API (a setting).
constexpr const char* STATUS_URL = "https://open.concur.com";
// Name of the environment variable that can replace STATUS_URL; the tests use it to send the
// plugin to their own server.
constexpr const char* STATUS_URL_ENV = "QMP_EXPENSE_STATUS_URL";

// Each name serves as a key of the answer's "data" object, as a choice of --service and as a label
// in the message, so it must match the answer's spelling exactly. The array's order is the order
// in which main_ reports.
constexpr std::array<const char*, 8> SERVICES{"Analysis/Intelligence", "Compleat (TMC Services)", "Expense", "Imaging",
                                              "Invoice", "Mobile", "Request", "Travel"};

struct Options {
    lib::api::Connection page{.TIMEOUT = DEFAULT_TIMEOUT};
    std::string DATACENTER;
    std::string SERVICE = DEFAULT_SERVICE;
    std::string UTC_OFFSET;
};

Options parse_args(int argc, char** argv) {
    Options o;
    // Set before the options are declared, because the help text below quotes it as the default
    // and the parser overwrites it only when --utc-offset is given.
    o.UTC_OFFSET = lib::time::utc_offset();
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o.page, {{api::Field::AlwaysOk}});
    parser.option({"--datacenter"}, &o.DATACENTER, "Data center to query.")
        .choices({"us", "us2", "eu", "eu2", "cn", "pscc"})
        .required();
    api::add_options(parser, o.page, {{api::Field::Insecure}, {api::Field::NoProxy}});
    // "All" has to be among the choices too, or the default could not be given explicitly.
    std::vector<std::string> services{DEFAULT_SERVICE};
    services.insert(services.end(), SERVICES.begin(), SERVICES.end());
    parser.option({"--service"}, &o.SERVICE, fmt::format("Service to check. Default: {}", DEFAULT_SERVICE))
        .choices(services);
    api::add_options(parser, o.page, {{api::Field::Test}, {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.option({"--utc-offset"}, &o.UTC_OFFSET,
                  fmt::format("UTC offset passed to the API and shown. Default: {} (the local one)", o.UTC_OFFSET));
    parser.parse(argc, argv);
    // The base URL is no command-line option here, so it is filled in after parsing, from the
    // environment variable or else STATUS_URL.
    o.page.URL = lib::url::setting(STATUS_URL_ENV, STATUS_URL);
    return o;
}

// Compares whole words, case included. A word outside the three, such as "maintenance", gives
// UNKNOWN, so a new status of the dashboard shows up instead of passing for OK.
int status2state(std::string_view status) {
    if (status == "normal") return base::STATE_OK;
    if (status == "degradation") return base::STATE_WARN;
    if (status == "disruption") return base::STATE_CRIT;
    return base::STATE_UNKNOWN;
}

// The service's current status, or none when the answer has none for it.
const ordered_json* status_of(const ordered_json& answer, std::string_view service) {
    // Walks data, service, "Current Status", "status" and checks at each level that it has an
    // object before searching it. The returned pointer refers into `answer`, which must outlive
    // it; the status itself may be of any JSON type, hence json2str at the callers.
    const auto* data = lib::jsonpath::find(answer, "data");
    if (!data || !data->is_object()) return nullptr;
    const auto s = data->find(service);
    if (s == data->end() || !s->is_object()) return nullptr;
    const auto current = s->find("Current Status");
    if (current == s->end() || !current->is_object()) return nullptr;
    const auto status = current->find("status");
    return status == current->end() ? nullptr : &*status;
}

[[noreturn]] void no_result(const Options& args) {
    // Leaves out the always-ok argument that main_ passes at its end, so a missing status stays
    // UNKNOWN even with --always-ok.
    base::oao(fmt::format("No result for {}@{}.", args.SERVICE, args.DATACENTER), base::STATE_UNKNOWN);
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const ordered_json answer = lib::api::page::json(
        args.page, fmt::format("/api/v2/status_history?data_center={}&utc_offset={}", args.DATACENTER, args.UTC_OFFSET));

    int state = base::STATE_OK;
    std::string msg;
    if (args.SERVICE == DEFAULT_SERVICE) {
        bool any = false;
        for (const char* service : SERVICES) {
            const auto* status = status_of(answer, service);
            // Noted before normal services are skipped: an answer in which all is normal has still
            // told something and must not end in no_result.
            any = any || status;
            // A service without a status is passed over as long as another one has a status;
            // normal ones add nothing to the message.
            if (!status || *status == "normal") continue;
            const std::string text = lib::txt::json2str(*status);
            const int s = status2state(text);
            // The worst state wins whatever the order: Mobile with "maintenance" (UNKNOWN)
            // followed by Travel with "disruption" ends as CRIT.
            state = base::get_worst(state, s);
            msg += fmt::format("{}: {}{}, ", service, lib::txt::printable(text), base::state2str(s, true, " "));
        }
        // An answer without the status of any service has told nothing.
        if (!any) no_result(args);
        // Each entry ends in ", ", so two characters are cut. The test for empty comes first
        // because size() - 2 would wrap around on an empty string.
        msg = msg.empty() ? std::string("Everything is ok.") : msg.substr(0, msg.size() - 2);
    } else {
        const auto* status = status_of(answer, args.SERVICE);
        // no_result does not return, so the dereference below has a status to work on.
        if (!status) no_result(args);
        const std::string text = lib::txt::json2str(*status);
        msg = fmt::format("{}: {}", args.SERVICE, lib::txt::printable(text));
        state = status2state(text);
    }
    msg += fmt::format(" (@{}, UTC{})", args.DATACENTER, lib::txt::printable(args.UTC_OFFSET));
    base::oao(msg, state, {}, args.page.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
