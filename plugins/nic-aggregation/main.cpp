// nic-aggregation: the slave link status and LACP partner detection of every
// bonding interface, from /proc/net/bonding.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"
#include "lib/os/procfs.hpp"

namespace {

using lib::base::STATE_OK;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the link status of the slaves of every bonding interface and, in 802.3ad mode, "
    "whether the LACP partner (the switch) was detected.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* BONDING_DIR = "/proc/net/bonding";
// Compared with the whole value of the "Bonding Mode" line, so the text must match the kernel's
// wording exactly.
constexpr const char* LACP_MODE = "IEEE 802.3ad Dynamic link aggregation";
constexpr const char* NO_PARTNER = "00:00:00:00:00:00";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--test"}, &o.TEST,
                  "For unit tests. Needs the path of a file in the format of "
                  "/proc/net/bonding/<interface>, read as the interface bond0.");
    parser.parse(argc, argv);
    return o;
}

struct Judged {
    int state = STATE_OK;
    std::string text;      // "* [WARNING] bond0 (mode)\n" and the detail lines
    std::string perfdata;
};

// One interface's file, line by line.
Judged judge(const std::string& name, std::string_view content) {
    // The variables below are the parser's memory between lines. The lines before the first slave
    // describe the bond itself, and slave stays empty for them.
    int state = STATE_OK;
    std::string mode;
    std::string status;
    std::string failures;
    std::optional<std::string> slave;
    std::string details;
    std::string perfdata;

    // Closes the slave being read, if there is one. A blank line, the next "Slave Interface" and
    // the end of the file all call it, often in a row; the reset at its end makes a second call do
    // nothing.
    const auto end_slave = [&] {
        if (!slave) return;
        // The limit of 1 is only shown in the performance data. A slave with one past failure
        // whose link is up leaves the bond OK, because the state depends on the link status.
        perfdata += lib::base::get_perfdata(fmt::format("{}_{}_link_failure_count", name, *slave),
                                            failures, "", 1, {}, 0);
        // Anything other than "up" counts, so a status such as "going back" warns just as "down"
        // does.
        if (status != "up") {
            details += fmt::format("    * {} is {} with {} link {}.\n", lib::txt::printable(*slave),
                                   lib::txt::printable(status), lib::txt::printable(failures),
                                   failures == "1" ? "failure" : "failures");
            state = STATE_WARN;
        }
        slave.reset();
    };

    for (const auto raw : lib::txt::split_lines(content)) {
        const auto line = lib::txt::strip(raw);
        if (line.empty()) {
            end_slave();
            continue;
        }
        // The separator includes the blank, which keeps a MAC address in one piece: "Partner Mac
        // Address: 00:00:00:00:00:00" gives two parts. Headings without a value give one part and
        // are skipped.
        const auto parts = lib::txt::split(line, ": ");
        if (parts.size() == 1) continue;
        // A third part would leave the value ambiguous, so the run stops as UNKNOWN, as for "MII
        // Status: up: really".
        if (parts.size() > 2)
            throw std::runtime_error(fmt::format("Unexpected line in {}/{}: \"{}\"", BONDING_DIR, name,
                                                 lib::txt::printable(line)));
        const auto key = parts[0];
        const std::string value(parts[1]);
        if (key == "Bonding Mode") {
            mode = value;
        } else if (key == "MII Status") {
            // The same key appears for the bond and for each slave. The bond's own value is
            // overwritten by the slave's before end_slave reads it.
            status = value;
        } else if (key == "Link Failure Count") {
            failures = value;
        } else if (key == "Slave Interface") {
            end_slave();
            slave = value;
        } else if (key == "Partner Mac Address" && value == NO_PARTNER && mode == LACP_MODE) {
            details += "    * Could not detect the MAC Address of the switch. This could indicate "
                       "that LACP is not configured properly.\n";
            state = STATE_WARN;
        }
    }
    // Without this call the last slave would be lost when no blank line follows it.
    end_slave();
    return {state,
            fmt::format("* {}{} ({})\n{}", lib::base::state2str(state, true, "", " "),
                        lib::txt::printable(name), lib::txt::printable(mode), details),
            perfdata};
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    std::vector<std::pair<std::string, std::string>> interfaces;  // name, content
    if (args.TEST) {
        interfaces.emplace_back("bond0", lib::base::coe(lib::disk::read_file(*args.TEST)));
    } else {
        auto source = lib::procfs::Source::system();
        const auto names = source.entries(BONDING_DIR);
        // A directory that cannot be listed counts as one without interfaces and leads to the same
        // UNKNOWN message below; a listed file that cannot be read ends the run.
        for (const auto& name : names.ok ? names.value : std::vector<std::string>{})
            interfaces.emplace_back(
                name, std::string(lib::base::coe(source.read(fmt::format("{}/{}", BONDING_DIR, name)))));
    }
    if (interfaces.empty()) lib::base::cu("No bonding interfaces found.");

    int state = STATE_OK;
    std::string lines;
    std::string perfdata;
    for (const auto& [name, content] : interfaces) {
        const Judged judged = judge(name, content);
        state = lib::base::get_worst(state, judged.state);
        lines += judged.text;
        perfdata += judged.perfdata;
    }
    // With --always-ok the exit code changes and a remark is added, while the headline still says
    // "One or more errors."
    lib::base::oao(fmt::format("{}\n\n{}", state == STATE_OK ? "Everything is ok." : "One or more errors.",
                               lines),
                   state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
