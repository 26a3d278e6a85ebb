// stale-processes: whether a reboot or service restarts are due after
// updates: dnf-utils' needs-restarting on the RedHat family, needrestart (or
// the reboot marker file) on the Debian family.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/distro.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks if a system reboot or a restart of services is needed after updates "
    "(needs-restarting on RedHat, needrestart on Debian).";

// dnf-utils' tool that lists processes running outdated code.
constexpr const char* NEEDS_RESTARTING = "needs-restarting";
constexpr const char* REBOOT_MARKER = "/var/run/reboot-required";
constexpr const char* NOTHING_DUE = "No system or service restart needed.";
constexpr const char* REBOOT = "A system reboot may be required.";

void parse_args(int argc, char** argv) {
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.parse(argc, argv);
}

std::string found(long long count, std::string_view list) {
    return fmt::format("Found {} running {} that {} been updated and may need a restart:\n{}", count,
                       count == 1 ? "process" : "processes", count == 1 ? "has" : "have", list);
}

// Ends the run UNKNOWN: the tool failed. Its error text, or how it ended
// when it wrote none or a signal ended it.
[[noreturn]] void failed(std::string_view program, std::string_view command, const lib::shell::CommandResult& r) {
    const std::string err = lib::txt::printable(lib::txt::strip(r.err));
    if (r.retc < 0 || err.empty()) lib::base::cu(lib::tool_answer::sentence(lib::tool_answer::failed(program, r)));
    lib::base::cu(fmt::format("{} failed with exit code {}: {}", command, r.retc, err));
}

void redhat() {
    const auto hint = lib::base::coe(lib::shell::shell_exec({NEEDS_RESTARTING, "--reboothint"}));
    if (hint.retc == 1) lib::base::oao(REBOOT, STATE_WARN);
    // Anything but "no reboot needed" (0) and "reboot needed" (1) is the
    // tool failing: its verdict is unknown.
    if (hint.retc != 0) failed(NEEDS_RESTARTING, fmt::format("{} --reboothint", NEEDS_RESTARTING), hint);

    const auto processes = lib::base::coe(lib::shell::shell_exec({NEEDS_RESTARTING}));
    const auto listed = lib::txt::strip(processes.out);
    if (!listed.empty()) {
        const auto count = static_cast<long long>(std::count(processes.out.begin(), processes.out.end(), '\n'));
        std::string lines;
        for (const auto line : lib::txt::split_lines(listed))
            lines += (lines.empty() ? "" : "\n") + lib::txt::printable(line);
        lib::base::oao(found(count, lines), STATE_WARN);
    }
    if (processes.retc != 0) failed(NEEDS_RESTARTING, NEEDS_RESTARTING, processes);
    if (!hint.err.empty())
        lib::base::oao(fmt::format("No system or service restart needed, but {}",
                                   lib::txt::printable(lib::txt::strip(hint.err))));
    lib::base::oao(NOTHING_DUE);
}

std::string_view after(std::string_view line, std::string_view prefix) {
    return line.substr(prefix.size());
}

void debian() {
    const auto run = lib::shell::shell_exec({"needrestart", "-b"});
    if (!run.ok) {
        if (lib::disk::file_exists(REBOOT_MARKER, true)) lib::base::oao(REBOOT, STATE_WARN);
        lib::base::oao(NOTHING_DUE);
    }
    std::optional<std::string> running;
    std::optional<std::string> expected;
    std::string kernel_note;
    std::string services;
    long long count = 0;
    for (const auto line : lib::txt::split_lines(run.value.out)) {
        if (line.starts_with("NEEDRESTART-KCUR: ")) {
            running = std::string(after(line, "NEEDRESTART-KCUR: "));
        } else if (line.starts_with("NEEDRESTART-KEXP: ")) {
            expected = std::string(after(line, "NEEDRESTART-KEXP: "));
        } else if (line.starts_with("NEEDRESTART-KSTA: ")) {
            if (line.ends_with("0")) kernel_note += "(Unknown or failed to detect)";
            else if (line.ends_with("2")) kernel_note += "(ABI compatible upgrade pending)";
            else if (line.ends_with("3")) kernel_note += "(Version upgrade pending)";
        } else if (line.starts_with("NEEDRESTART-SVC: ")) {
            ++count;
            services += fmt::format("* {}\n", lib::txt::printable(after(line, "NEEDRESTART-SVC: ")));
        }
    }
    // Without the kernel lines needrestart has not judged anything; when it
    // failed as well, its verdict is unknown rather than "nothing due".
    if (!running && !expected && run.value.retc != 0) failed("needrestart", "needrestart -b", run.value);
    // needrestart -b opens with "NEEDRESTART-VER: "; an answer without any
    // of its lines is none.
    if (run.value.out.find("NEEDRESTART-") == std::string::npos)
        lib::tool_answer::end_unrecognised("needrestart", run.value.out);
    // Kernels are compared only when needrestart names both: without an
    // installed kernel image it names none as expected.
    std::string msg = running && expected && *running != *expected
                          ? fmt::format("Running Kernel {} != Installed Kernel {} {}. ",
                                        lib::txt::printable(*running), lib::txt::printable(*expected),
                                        kernel_note)
                          : kernel_note;
    if (count > 0) msg += found(count, services) + ", ";
    if (msg.empty()) lib::base::oao(NOTHING_DUE);
    if (msg.ends_with(". ") || msg.ends_with(", ")) msg.resize(msg.size() - 2);
    lib::base::oao(fmt::format("{} {}", REBOOT, msg), STATE_WARN);
}

void main_(int argc, char** argv) {
    parse_args(argc, argv);
    const std::string family = lib::distro::get_distribution_facts().os_family;
    if (family == "RedHat") redhat();
    if (family == "Debian") debian();
    lib::base::cu("OS not supported.");
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
