// container-engine: the system-wide facts of the local Podman or Docker
// engine (containers, images, drivers, registries, version, CPUs, memory)
// and the warnings and errors the engine itself reports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the facts of a Podman or Docker engine (containers, images, storage and logging "
    "driver, registries, version, CPUs, memory) and alerts on the warnings and errors the "
    "engine reports. Podman is asked first (\"podman info\"), Docker (\"docker info\") only "
    "when there is no Podman.";

constexpr bool DEFAULT_ALWAYS_OK = false;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// The facts as the message shows them: outside text made printable.
struct Facts {
    std::string containers, paused, running, stopped, cpus, images, logging_driver, memory,
        registry, storage_driver, version;
    std::string warnings, errors;  // lines of standard error, each followed by ", "
    bool found = false;            // a fact was read
    int state = lib::base::STATE_OK;
    std::string perfdata;
};

// The engine's answer and the program that gave it.
struct Answer {
    std::string program;
    lib::shell::CommandResult result;
};

// Podman first; Docker only when Podman cannot be started at all, so a host
// with both engines is read through Podman.
Answer ask_engine() {
    auto podman = lib::shell::shell_exec({"podman", "info", "--format", "json"});
    if (podman.ok) return {"podman", std::move(podman.value)};
    return {"docker", lib::base::coe(lib::shell::shell_exec({"docker", "info"}))};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// A number of the answer; a value that is none names its path.
double number_at(const nlohmann::ordered_json& answer, std::string_view path) {
    return lib::jsonpath::get_number(answer, path).get<double>();
}

// The entries of the registries' search list; a Podman without a configured
// search list sends no "search" at all.
size_t search_registries(const nlohmann::ordered_json& answer) {
    const auto* search = lib::jsonpath::find(answer, "registries.search");
    if (!search || search->is_null()) return 0;
    if (!search->is_array())
        throw std::runtime_error(fmt::format("\"registries.search\" is no list in the answer: {}",
                                             lib::txt::printable(lib::txt::json2str(*search))));
    return search->size();
}

void read_podman(const nlohmann::ordered_json& answer, Facts& f) {
    auto text = [&](std::string_view path) {
        return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(answer, path)));
    };
    f.containers = text("store.containerStore.number");
    f.paused = text("store.containerStore.paused");
    f.running = text("store.containerStore.running");
    f.stopped = text("store.containerStore.stopped");
    f.images = text("store.imageStore.number");
    f.storage_driver = text("store.graphDriverName");
    f.cpus = text("host.cpus");
    f.logging_driver = text("host.eventLogger");
    const double mem_total = number_at(answer, "host.memTotal");
    f.memory = lib::human::bytes2human(mem_total);
    f.registry = std::to_string(search_registries(answer));
    f.version = text("version.Version");

    using lib::base::get_perfdata;
    f.perfdata = get_perfdata("containers", f.containers, {}, {}, {}, 0) +
                 get_perfdata("containers_paused", f.paused, {}, {}, {}, 0) +
                 get_perfdata("containers_running", f.running, {}, {}, {}, 0) +
                 get_perfdata("containers_stopped", f.stopped, {}, {}, {}, 0) +
                 get_perfdata("cpu", f.cpus, {}, {}, {}, 0) +
                 get_perfdata("images", f.images, {}, {}, {}, 0) +
                 get_perfdata("ram", lib::txt::json2str(lib::jsonpath::get(answer, "host.memTotal")),
                              "B", {}, {}, 0);
}

// Docker's text report, one fact per line ("Containers: 3", "  Running: 1",
// ...). Each check stands on its own, so one line can feed several facts.
void read_docker(const lib::shell::CommandResult& result, Facts& f) {
    struct Fact {
        std::string_view contains;  // in the lower-cased line
        std::string_view key;       // removed from it to leave the value
        std::string Facts::*field;
        std::string_view perfdata;  // label, or none
    };
    static const Fact FACTS[] = {
        {" containers: ", "containers: ", &Facts::containers, "containers"},
        {"  paused: ", "paused: ", &Facts::paused, "containers_paused"},
        {"  running: ", "running: ", &Facts::running, "containers_running"},
        {"  stopped: ", "stopped: ", &Facts::stopped, "containers_stopped"},
        {" cpus: ", "cpus: ", &Facts::cpus, "cpu"},
        {" images: ", "images: ", &Facts::images, "images"},
        {" logging driver: ", "logging driver: ", &Facts::logging_driver, {}},
        {" total memory: ", "Total Memory: ", &Facts::memory, "ram"},
        {" registry: ", "registry: ", &Facts::registry, {}},
        {" storage driver: ", "storage driver: ", &Facts::storage_driver, {}},
        {" server version: ", "server version: ", &Facts::version, {}},
    };
    for (const std::string_view line : lib::txt::split(lib::txt::strip(result.out), "\n")) {
        const std::string lowered = lib::txt::lower(line);
        for (const auto& fact : FACTS) {
            if (lowered.find(fact.contains) == std::string::npos) continue;
            f.found = true;
            std::string& value = f.*fact.field;
            if (fact.field == &Facts::memory) {
                // The memory keeps its own case ("7.637GiB") and goes into
                // the performance data in bytes.
                const std::string found(lib::txt::strip(replace_all(std::string(line), fact.key, "")));
                f.perfdata += lib::base::get_perfdata(fact.perfdata, lib::human::human2bytes(found),
                                                      "B", {}, {}, 0);
                value = lib::txt::printable(found);
                continue;
            }
            value = lib::txt::printable(lib::txt::strip(replace_all(lowered, fact.key, "")));
            if (!fact.perfdata.empty())
                f.perfdata += lib::base::get_perfdata(fact.perfdata, value, {}, {}, {}, 0);
        }
    }
    for (const std::string_view line : lib::txt::split(result.err, "\n")) {
        const std::string lowered = lib::txt::lower(line);
        if (lowered.find("warning: ") != std::string::npos) {
            f.warnings += fmt::format("{}, ", lib::txt::printable(line));
            f.state = lib::base::get_worst(f.state, lib::base::STATE_WARN);
        }
        if (lowered.find("error: ") != std::string::npos) {
            f.errors += fmt::format("{}, ", lib::txt::printable(line));
            f.state = lib::base::STATE_CRIT;
        }
    }
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    const auto [program, result] = args.TEST ? Answer{"podman", lib::canned::output(*args.TEST)} : ask_engine();
    if (!args.TEST && result.retc != 0) {
        // Both outputs; a tool that failed without a word is named instead.
        const std::string said =
            fmt::format("{}\n{}", lib::txt::strip(result.err), lib::txt::strip(result.out));
        lib::base::oao(said == "\n" ? lib::tool_answer::sentence(lib::tool_answer::failed(program, result)) : said,
                       lib::base::STATE_CRIT);
    }

    Facts f;
    const auto answer = lib::jsonpath::parse(result.out);
    const bool podman = answer.has_value();
    if (podman)
        read_podman(*answer, f);
    else
        read_docker(result, f);

    std::string msg = f.errors + f.warnings;
    if (!podman && !f.found)
        lib::base::oao(msg + lib::tool_answer::sentence(lib::tool_answer::unrecognised(program, result.out)),
                       lib::base::STATE_UNKNOWN);
    if (!f.containers.empty()) msg += fmt::format("{} Containers", f.containers);
    if (!f.running.empty())
        msg += fmt::format(" ({} running, {} paused, {} stopped)", f.running, f.paused, f.stopped);
    if (!f.images.empty()) msg += fmt::format(", {} Images", f.images);
    if (!f.storage_driver.empty()) msg += fmt::format(", Storage Driver: {}", f.storage_driver);
    if (!f.logging_driver.empty()) msg += fmt::format(", Logging Driver: {}", f.logging_driver);
    if (podman)
        msg += fmt::format(", {} {}", f.registry, lib::txt::pluralize("Registr", f.registry, "y,ies"));
    else if (!f.registry.empty())
        msg += fmt::format(", Registry: {}", f.registry);
    msg += podman ? ", Podman" : ", Docker";
    msg += fmt::format(" v{}, {} CPUs, {} Memory", f.version, f.cpus, f.memory);
    lib::base::oao(msg, f.state, f.perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
