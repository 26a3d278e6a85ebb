// bmc-eventlog: warns as long as the system event log of a baseboard
// management controller (ipmitool "sel elist") holds entries, and lists them
// newest first.
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/ipmi.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Warns as long as the system event log of the local or a remote BMC holds entries, read through "
    "ipmitool, and lists them newest first. The password of a remote BMC reaches ipmitool in its "
    "environment.";

void main_(int argc, char** argv) {
    const auto args = lib::ipmi::parse_args(argc, argv, DESCRIPTION, VERSION);
    const auto result = lib::base::coe(lib::ipmi::run(args, {"sel", "elist"}));
    if (result.retc != 0) lib::ipmi::fail(result);

    // ipmitool says so on one stream or the other, depending on its release.
    constexpr std::string_view EMPTY = "SEL has no entries";
    if (result.err.find(EMPTY) != std::string::npos || result.out.find(EMPTY) != std::string::npos)
        lib::base::oao("Everything is ok.");
    std::vector<std::string_view> entries;
    for (const auto line : lib::txt::split_lines(result.out))
        if (!lib::txt::strip(line).empty()) entries.push_back(line);
    // Silence is no empty log: the tool says that one in words.
    if (entries.empty()) {
        const std::string_view err = lib::txt::strip(result.err);
        lib::base::oao(fmt::format("The event log could not be read: ipmitool printed neither entries nor \"{}\".{}",
                                   EMPTY, err.empty() ? "" : "\n" + std::string(err)),
                       lib::base::STATE_WARN);
    }

    std::string msg;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        msg += fmt::format("* {}\n", lib::txt::printable(lib::txt::replace_all(*it, "|", ";")));
    lib::base::oao(msg, lib::base::STATE_WARN);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
