// fwgate-policy-counters: the traffic counters of all IPv4 and IPv6 firewall
// policies of a FortiGate (or another FortiOS appliance), added up. Reports
// only: the state is OK.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/records.hpp"
#include "lib/families/fortios.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Reports the summed traffic counters of all IPv4 and IPv6 firewall policies of a FortiGate (or another "
    "appliance running FortiOS) over its REST API: sessions, hits and bytes. Always OK, unless both "
    "requests fail.";

using json = nlohmann::ordered_json;

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    const auto args = fortios::parse_args(DESCRIPTION, VERSION, argc, argv);

    // fetch hands back a result with ok and error, where get would end the run at the first
    // failure. That is what allows one address family to fail while the other is still reported.
    const auto v4 = fortios::fetch(args, "monitor/firewall/policy/select/");
    const auto v6 = fortios::fetch(args, "monitor/firewall/policy6/select/");
    // oao prints the message and ends the run, so the code below can rely on at least one good
    // answer. ALWAYS_OK is not passed here, so this stays UNKNOWN even with --always-ok.
    if (!v4.ok && !v6.ok)
        lib::base::oao(fmt::format("Both requests for IPv4 and IPv6 policies failed.\n* IPv4: \"{}\"\n* IPv6: \"{}\"",
                                   v4.error, v6.error),
                       lib::base::STATE_UNKNOWN);

    // A failed request counts as a list without policies.
    lib::base::TableRows policies;
    for (const auto* answer : {&v4, &v6})
        if (answer->ok)
            for (const auto& policy : fortios::results_list(answer->value)) policies.push_back(policy);
    // Policies of both families are summed in one go, so 50 IPv4 sessions and 5 IPv6 sessions
    // appear as 55.
    const json totals = lib::base::sum_lod(policies);
    // A member missing everywhere totals 0 (booleans count as 0 and 1 in the sums).
    auto total = [&](const char* key) {
        // A total may itself be a JSON boolean, and get<double>() in size() throws on one, so it
        // is turned into 0 or 1 first. The default of 0 also covers an empty policy list.
        const json t = totals.value(key, json(0));
        return t.is_boolean() ? json(t.get<bool>() ? 1 : 0) : t;
    };
    // Rounded, readable sizes are for the sentence only: 527360 becomes 515.0KiB there, while the
    // perfdata keeps the exact number.
    auto size = [&](const char* key) { return lib::human::bytes2human(total(key).get<double>()); };

    std::string perfdata;
    // The counters are split over two loops because of the unit: these three are plain counts, the
    // next four are bytes and carry "B".
    for (const char* key : {"session_count", "active_sessions", "hit_count"})
        perfdata += lib::base::get_perfdata(fmt::format("total_{}", key), fortios::value(total(key)), "", {}, {}, 0);
    for (const char* key : {"bytes", "software_bytes", "asic_bytes", "nturbo_bytes"})
        perfdata += lib::base::get_perfdata(fmt::format("total_{}", key), fortios::value(total(key)), "B", {}, {}, 0);

    lib::base::oao(fmt::format("{} policies, {} sessions ({} active), {} hits, {} bytes ({} software, {} asic, "
                               "{} nturbo)",
                               policies.size(), fortios::value(total("session_count")).text(),
                               fortios::value(total("active_sessions")).text(),
                               fortios::value(total("hit_count")).text(), size("bytes"), size("software_bytes"),
                               size("asic_bytes"), size("nturbo_bytes")),
                   lib::base::STATE_OK, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
