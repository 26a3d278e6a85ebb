// forum-runtime: heap use of the Node.js processes of a NodeBB forum.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/nodebb.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the heap use of the Node.js processes of a NodeBB forum, in percent of their heap, "
    "and shows their resident memory and uptime. Reads the development info page of the "
    "administration API with a bearer token.";
constexpr const char* PATH = "/api/admin/development/info";

// The defaults of 90 and 95 apply to the used share of the heap, in percent.
constexpr lib::nodebb::Features FEATURES{.thresholds = "the heap use", .warn = 90, .crit = 95};

// A figure as the forum sent it: its value, and its text for the
// performance data.
struct Figure {
    // The number serves the arithmetic and the readable units. The text goes into the performance
    // data untouched, so 93784.5 is not reformatted on the way.
    double value = 0;
    std::string text;
};

Figure figure(const nlohmann::ordered_json& entry, std::string_view path) {
    // Reading the number first also validates the entry: a missing or non-numeric figure throws,
    // and forum_process depends on that to pass the entry over.
    return {lib::jsonpath::number(entry, path), lib::txt::json2str(lib::jsonpath::get(entry, path))};
}

// The figures of one forum process.
struct Process {
    std::string id, title, version;
    Figure heap_used, heap_total, rss, uptime;
};

// Whether the entry is a forum process: its title ends in "/node" (the
// Node.js binary).
bool is_node(const nlohmann::ordered_json& entry) {
    // An entry without a title, or with one that is not text, is no forum process; the type has to
    // be checked before get_ref, which throws on a mismatch. "/usr/bin/node" matches, a bare
    // "node" does not, because the slash is part of the ending.
    const auto* title = lib::jsonpath::find(entry, "process.title");
    return title && title->is_string() && title->get_ref<const std::string&>().ends_with("/node");
}

// The entry as a forum process that reports all its figures, with a heap to
// judge.
std::optional<Process> forum_process(const nlohmann::ordered_json& entry) {
    if (!is_node(entry)) return {};
    try {
        // The values are matched to the members by position, so reordering the fields of Process
        // means reordering this list too.
        Process p{lib::txt::json2str(lib::jsonpath::get(entry, "id")),
                  lib::jsonpath::get(entry, "process.title").get<std::string>(),
                  lib::txt::json2str(lib::jsonpath::get(entry, "process.version")),
                  figure(entry, "process.memoryUsage.heapUsed"), figure(entry, "process.memoryUsage.heapTotal"),
                  figure(entry, "process.memoryUsage.rss"), figure(entry, "process.uptime")};
        // main_ divides by this total, so a process with an empty heap must not get through.
        if (p.heap_total.value == 0) return {};
        return p;
    } catch (const lib::jsonpath::Missing&) {
        // An entry with incomplete figures is dropped and the remaining processes are still
        // judged. Other exceptions are not caught here.
        return {};
    } catch (const lib::jsonpath::WrongType&) {
        return {};
    }
}

void main_(int argc, char** argv) {
    const auto args = lib::nodebb::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto answer = lib::nodebb::get_data(args, PATH);

    // A reference into the answer, which therefore has to stay alive as long as info is used. An
    // answer without this list ends the check with an error.
    const auto& info = lib::jsonpath::list(answer, "info");
    std::vector<Process> processes;
    for (const auto& entry : info)
        if (auto p = forum_process(entry)) processes.push_back(std::move(*p));
    // The heap of the forum is what this check judges: a page without it is
    // nothing to judge, not a healthy forum.
    if (processes.empty()) {
        // Counts again by title alone, to tell a page without forum processes from one whose
        // processes were all passed over for their figures. The first call of cu must not return,
        // or the second message would follow it with a count of 0.
        const auto nodes = std::count_if(info.begin(), info.end(), is_node);
        if (nodes == 0)
            lib::base::cu("The answer lists no NodeBB process: no entry of \"info\" has a process title ending in "
                          "\"/node\".");
        lib::base::cu(fmt::format("The answer lists {} NodeBB {} but no heap to judge: the memory figures are "
                                  "missing or the heap total is 0.",
                                  nodes, lib::txt::pluralize("process", static_cast<long long>(nodes), "es")));
    }

    int state = lib::base::STATE_OK;
    std::vector<std::string> parts;
    std::string perfdata;
    for (const auto& p : processes) {
        // Rounded before it is judged, so the state agrees with the percentage shown: 94.96
        // becomes 95.0 and is critical at a threshold of 95. As an example, 125829120 of 167772160
        // bytes give 75.0.
        const double percent = lib::base::round1(p.heap_used.value / p.heap_total.value * 100);
        const int heap_state = lib::base::get_state(percent, args.WARN, args.CRIT);
        state = lib::base::get_worst(state, heap_state);
        parts.push_back(fmt::format("NodeBB {}, {} {}, Heap {}% used ({} of {}){}, RSS {}, Up {}",
                                    lib::txt::printable(p.id), lib::txt::printable(p.title),
                                    lib::txt::printable(p.version), lib::base::num2str(percent), lib::human::bytes2human(p.heap_used.value),
                                    lib::human::bytes2human(p.heap_total.value),
                                    lib::base::state2str(heap_state, true, " "), lib::human::bytes2human(p.rss.value),
                                    lib::human::seconds2human(p.uptime.value)));
        // Several processes: each one's labels end in its id.
        const std::string suffix = processes.size() > 1 ? "_" + p.id : "";
        // The label depends on the number of processes: with one it is plain, with two or more the
        // id keeps the labels apart. A forum that grows from one process to two thus changes its
        // label names.
        perfdata += lib::base::get_perfdata("nodebb_heap_used_percent" + suffix, percent, "%", args.WARN, args.CRIT,
                                            0, 100);
        // The heap total is passed as the maximum of this value.
        perfdata += lib::base::get_perfdata("nodebb_heap_used" + suffix, p.heap_used.text, "B", {}, {}, 0,
                                            p.heap_total.text);
        perfdata += lib::base::get_perfdata("nodebb_rss" + suffix, p.rss.text, "B", {}, {}, 0);
        perfdata += lib::base::get_perfdata("nodebb_uptime" + suffix, p.uptime.text, "s", {}, {}, 0);
    }
    // One line for each judged process, with the worst of their states as the result.
    lib::base::oao(fmt::format("{}", fmt::join(parts, "\n")), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
