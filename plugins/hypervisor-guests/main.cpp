// hypervisor-guests: the states of all virtual machines of the local KVM host
// as `virsh list --all` reports them. Idle, paused and suspended machines
// warn, a crashed one is critical.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024032901";
constexpr const char* DESCRIPTION =
    "Checks the states of all virtual machines on a KVM host, as \"virsh list --all\" reports "
    "them: idle, paused and pmsuspended VMs give a warning, crashed VMs a critical state. "
    "Asks the system instance of libvirt (qemu:///system) unless LIBVIRT_DEFAULT_URI names "
    "another one; the monitoring user needs to be in the \"libvirt\" group, or the plugin has "
    "to run through sudo.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* SYSTEM_URI = "qemu:///system";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.parse(argc, argv);
    return o;
}

// The states that are counted, in the order of the performance data, with
// the state each one gives.
struct Counted {
    const char* state;
    int judgement;
    long long count = 0;
};

// Without LIBVIRT_DEFAULT_URI virsh would ask the calling user's own session
// instance, which holds none of the host's machines.
std::vector<std::string> command() {
    const char* uri = std::getenv("LIBVIRT_DEFAULT_URI");
    if (uri && *uri) return {"virsh", "list", "--all"};
    return {"virsh", "--connect", SYSTEM_URI, "list", "--all"};
}

// The states that virsh writes as two words, and how they are shown. Reading
// the state from the end of the line keeps names with blanks whole.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TWO_WORD_STATES{{
    {"shut off", "shut_off"},
    {"in shutdown", "in_shutdown"},
    {"no state", "no state"},
}};

// One VM line ("<Id> <name> <state>") as a table row.
nlohmann::ordered_json parse_vm_line(std::string_view line) {
    const auto words = lib::txt::split_words(line);
    size_t state_words = 1;
    std::string state = words.empty() ? std::string() : std::string(words.back());
    if (words.size() >= 4) {
        const std::string last_two = fmt::format("{} {}", words[words.size() - 2], words.back());
        for (const auto& [two_words, shown] : TWO_WORD_STATES)
            if (last_two == two_words) {
                state = shown;
                state_words = 2;
            }
    }
    if (words.size() < 2 + state_words)
        lib::base::cu(fmt::format("Unable to read the virsh line \"{}\": a VM line needs an Id, "
                                  "a name and a state.",
                                  lib::txt::printable(lib::txt::strip(line))));
    return {{"id", words[0]},
            {"name", fmt::format("{}", fmt::join(words.begin() + 1, words.end() - state_words, " "))},
            {"state", state}};
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);

    const auto result = lib::base::coe(lib::shell::shell_exec(command()));
    if (!result.err.empty() || result.retc != 0) {
        const std::string_view err = lib::txt::strip(result.err);
        lib::base::oao(err.empty() ? lib::tool_answer::sentence(lib::tool_answer::failed("virsh", result))
                                   : std::string(err),
                       lib::base::STATE_WARN);
    }

    std::array<Counted, 7> counted{{{"running", lib::base::STATE_OK},
                                    {"idle", lib::base::STATE_WARN},
                                    {"paused", lib::base::STATE_WARN},
                                    {"in_shutdown", lib::base::STATE_OK},
                                    {"shut_off", lib::base::STATE_OK},
                                    {"crashed", lib::base::STATE_CRIT},
                                    {"pmsuspended", lib::base::STATE_WARN}}};
    lib::base::TableRows rows;
    const std::string_view out = lib::txt::strip(result.out);
    const auto lines = lib::txt::split(out, "\n");
    // The listing opens with its header " Id   Name   State".
    if (lines.front().find("Name") == std::string_view::npos) lib::tool_answer::end_unrecognised("virsh", out);
    for (size_t line_no = 0; line_no < lines.size(); ++line_no) {
        const std::string_view line = lines[line_no];
        if (line_no < 2 || lib::txt::strip(line).empty()) continue;  // header and divider
        auto row = parse_vm_line(line);
        const auto& vm_state = row["state"].get_ref<const std::string&>();
        for (auto& c : counted)
            if (vm_state == c.state) ++c.count;
        rows.push_back(std::move(row));
    }

    int state = lib::base::STATE_OK;
    std::string msg;
    if (rows.empty()) {
        msg = "No VMs running.";
    } else {
        // The summary lists the harmless states first, then the alerting ones
        // by severity.
        constexpr std::array<size_t, 7> SUMMARY_ORDER{0, 4, 3, 1, 2, 6, 5};
        msg = "VMs: ";
        for (size_t i : SUMMARY_ORDER) {
            const auto& c = counted[i];
            if (c.count == 0) continue;
            state = lib::base::get_worst(state, c.judgement);
            msg += fmt::format("{} {}", c.count, c.state);
            if (c.judgement == lib::base::STATE_WARN) msg += " (WARN)";
            if (c.judgement == lib::base::STATE_CRIT) msg += " (CRIT)";
            msg += ", ";
        }
        msg.resize(msg.size() - 2);
    }
    msg += "\n\n";
    if (!rows.empty()) msg += lib::base::get_table(rows, {"id", "name", "state"}, {"ID", "VM Name", "State"});

    std::string perfdata;
    for (const auto& c : counted)
        perfdata += lib::base::get_perfdata(fmt::format("vm_{}", c.state), c.count, {}, {}, {}, 0);
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
