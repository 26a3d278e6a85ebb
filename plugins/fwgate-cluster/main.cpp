// fwgate-cluster: the members of the HA cluster of a FortiGate (or another
// FortiOS appliance) against the expected number, with the load of each.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/records.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/fortios.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the number of members of the HA cluster of a FortiGate (or another appliance running FortiOS) "
    "over its REST API, and reports the sessions, network usage, traffic, CPU load and memory usage of "
    "each member. Warns when there are fewer or more members than expected.";

constexpr long long DEFAULT_COUNT = 2;

using json = nlohmann::ordered_json;

// Inherits the shared FortiOS connection options, so one object can be handed both to fortios::get
// and to the count comparison.
struct Options : lib::fortios::Options {
    long long COUNT = DEFAULT_COUNT;
};

Options parse_args(int argc, char** argv) {
    // The parser keeps pointers into this object, so it has to exist before the options are
    // registered and must be filled by parse() before it is returned.
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::fortios::add_options(parser, o);
    parser.option({"--count"}, &o.COUNT,
                  fmt::format("Number of expected cluster members. Default: {}", DEFAULT_COUNT));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    namespace fortios = lib::fortios;
    using lib::base::get_perfdata;
    const Options args = parse_args(argc, argv);

    const auto answer = fortios::get(args, "monitor/system/ha-statistics/select/");
    const auto& members = fortios::results_list(answer);

    std::string perfdata;
    lib::base::TableRows sums;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Looks the value up by its full path from the top of the answer, so that a missing one is
        // reported by its position, for example "results.1.mem_usage", and ends the run with exit
        // code 3.
        auto field = [&](const char* key) {
            return fortios::value(lib::jsonpath::get_number(answer, fmt::format("results.{}.{}", i, key)));
        };
        const std::string name = lib::txt::json2str(lib::jsonpath::get(answer, fmt::format("results.{}.hostname", i)));
        const auto sessions = field("sessions");
        const auto tbyte = field("tbyte");
        perfdata += get_perfdata(name + "_sessions", sessions, "", {}, {}, 0);
        perfdata += get_perfdata(name + "_net_usage", field("net_usage"), "%", {}, {}, 0, 100);
        perfdata += get_perfdata(name + "_tbyte", tbyte, "", {}, {}, 0);
        perfdata += get_perfdata(name + "_processor_load", field("processor_load"), "%", {}, {}, 0, 100);
        perfdata += get_perfdata(name + "_mem_usage", field("mem_usage"), "%", {}, {}, 0, 100);
        // The const operator[] needs keys that exist. Both were already fetched through field()
        // above, which does not come back when one is missing, so this line has to stay below
        // those calls.
        sums.push_back({{"sessions", members[i]["sessions"]}, {"tbyte", members[i]["tbyte"]}});
    }
    // Adds up each column over all members: sessions of 120, 30 and 0 give 150, and 1073741824
    // plus 536870912 bytes give 1.5GiB.
    const json totals = lib::base::sum_lod(sums);

    const auto count = static_cast<long long>(members.size());
    // Only an exact match is OK; a surplus warns just like a shortage, and neither becomes
    // critical. Three members warn against the default of 2 and are OK with --count 3.
    const int state = count == args.COUNT ? lib::base::STATE_OK : lib::base::STATE_WARN;
    // An empty member list leaves no totals, so both lookups fall back to 0. The state text adds
    // nothing when the state is OK, and it is made before --always-ok applies, so "[WARNING]"
    // stays visible even when the exit code is 0.
    lib::base::oao(
        fmt::format("Found {} HA cluster {}{}, which handled {} sessions and {} traffic so far.", count,
                    lib::txt::pluralize("member", count), lib::base::state2str(state, true, " (", ")"),
                    fortios::value(totals.value("sessions", json(0))).text(),
                    lib::human::bytes2human(totals.value("tbyte", json(0)).get<double>())),
        state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
