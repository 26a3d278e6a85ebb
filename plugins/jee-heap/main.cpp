// jee-heap: heap and non-heap memory of a WildFly server's JVM, used and
// committed as shares of the maximum.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/wildfly.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the heap and non-heap memory of a WildFly/JBoss server's JVM: used and committed memory "
    "as a percentage of the maximum. Reads the management API with digest authentication.";
constexpr const char* DEFAULT_WARN = "80";
constexpr const char* DEFAULT_CRIT = "90";

constexpr lib::wildfly::Features FEATURES{
    .thresholds = "used and committed memory, in percent", .warn = DEFAULT_WARN, .crit = DEFAULT_CRIT};

struct Judged {
    std::string msg;
    std::string perfdata;
    int state = lib::base::STATE_OK;
};

// One of the two memory areas: `member` of the answer, shown as `title`,
// with perfdata labels beginning with `label`.
Judged judge(const nlohmann::ordered_json& result, const std::string& member, const char* title, const char* label,
             const lib::wildfly::Options& args) {
    const auto& area = lib::jsonpath::get(result, member);
    const double used = lib::jsonpath::number(area, "used");
    const double committed = lib::jsonpath::number(area, "committed");
    const double max = lib::jsonpath::number(area, "max");
    if (max == 0) throw std::domain_error(fmt::format("\"{}.max\" is 0 in the answer", member));
    const double used_pct = lib::base::round2(used / max * 100);
    const double committed_pct = lib::base::round2(committed / max * 100);
    const int used_state = lib::base::get_state(used_pct, args.WARN, args.CRIT, "ge");
    const int committed_state = lib::base::get_state(committed_pct, args.WARN, args.CRIT, "ge");

    Judged out;
    out.state = lib::base::get_worst(used_state, committed_state);
    out.msg = fmt::format("{0} used: {1}% ({2} of {3}){4}, {0} committed: {5}% ({6} of {3}){7}, ", title,
                          lib::base::num2str(used_pct), lib::human::bytes2human(used), lib::human::bytes2human(max),
                          lib::base::state2str(used_state, true, " "), lib::base::num2str(committed_pct),
                          lib::human::bytes2human(committed), lib::base::state2str(committed_state, true, " "));
    const std::string max_text = lib::txt::json2str(lib::jsonpath::get(area, "max"));
    out.perfdata = lib::base::get_perfdata(fmt::format("{}-used-percent", label), used_pct, "%", args.WARN, args.CRIT, 0, 100);
    out.perfdata +=
        lib::base::get_perfdata(fmt::format("{}-committed-percent", label), committed_pct, "%", args.WARN, args.CRIT, 0, 100);
    out.perfdata += lib::base::get_perfdata(fmt::format("{}-used", label),
                                            lib::txt::json2str(lib::jsonpath::get(area, "used")), "B", {}, {}, 0, max_text);
    out.perfdata += lib::base::get_perfdata(fmt::format("{}-max", label), max_text, "B", {}, {}, 0, max_text);
    out.perfdata += lib::base::get_perfdata(fmt::format("{}-committed", label),
                                            lib::txt::json2str(lib::jsonpath::get(area, "committed")), "B", {}, {}, 0,
                                            max_text);
    return out;
}

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto result = lib::wildfly::get_data(args, lib::wildfly::mbean("memory"));
    const Judged heap = judge(result, "heap-ram-utilisation", "Heap", "heap", args);
    const Judged non_heap = judge(result, "non-heap-ram-utilisation", "Non-Heap", "non-heap", args);
    std::string msg = heap.msg + non_heap.msg;
    msg.resize(msg.size() - 2);
    lib::base::oao(msg, lib::base::get_worst(heap.state, non_heap.state), heap.perfdata + non_heap.perfdata,
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
