// jee-collector: the garbage collectors of a WildFly server's JVM, how often
// they ran and how long they took. Informational: always OK.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/wildfly.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Reports the collection counts and times of the garbage collectors of a WildFly/JBoss server's "
    "JVM, as performance data for graphs. Always returns OK. Reads the management API with digest "
    "authentication.";

constexpr lib::wildfly::Features FEATURES{.always_ok = false};

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    auto collectors_read = lib::wildfly::mbean("garbage-collector");
    collectors_read.recursive = true;
    const auto result = lib::wildfly::get_data(args, collectors_read);
    const auto& collectors = lib::jsonpath::get(result, "name");
    // Every JVM has a collector: an answer without one reports nothing.
    if (collectors.is_null() || (collectors.is_object() && collectors.empty()))
        lib::base::cu("The answer names no garbage collector (\"result.name\" holds none).");
    if (!collectors.is_object())
        throw lib::jsonpath::WrongType(fmt::format("\"result.name\" is no record in the answer: {}",
                                                   lib::txt::printable(lib::txt::json2str(collectors))));
    std::string msg;
    std::string perfdata;
    for (const auto& [name, collector] : collectors.items()) {
        const auto& time = lib::jsonpath::get(collector, "collection-time");
        const auto& count = lib::jsonpath::get(collector, "collection-count");
        perfdata += lib::base::get_perfdata(fmt::format("garbage-collector-{}-collection-time", name),
                                            lib::txt::json2str(time), "ms", {}, {}, 0);
        perfdata += lib::base::get_perfdata(fmt::format("garbage-collector-{}-collection-count", name),
                                            lib::txt::json2str(count), "c", {}, {}, 0);
        msg += fmt::format("{}: CollectionCount {}, CollectionTime {}; ", lib::txt::printable(name),
                           lib::human::number2human(lib::jsonpath::number(collector, "collection-count")),
                           lib::human::seconds2human(lib::jsonpath::number(collector, "collection-time") / 1000));
    }
    msg.resize(msg.size() - 2);
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
