// The options and the command of the plugins that read a baseboard
// management controller through ipmitool, the local one or a remote one over
// the IPMI LAN interface. The command is a list of arguments (each option
// value exactly one argument, the LAN options before the subcommand); the
// password goes to the tool in its environment (IPMI_PASSWORD, with "-E"),
// never on the command line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/io/shell.hpp"

namespace lib::ipmi {

inline constexpr const char* VERSION = "2023112901";

struct Options {
    std::string V15AUTHTYPE = "NONE";
    std::optional<std::string> HOSTNAME;
    std::string INTERFACE = "lan";
    std::optional<std::string> PASSWORD;
    std::string PORT = "623";
    std::string PRIVLEVEL = "USER";
    std::optional<std::vector<std::string>> TEST;
    std::string USERNAME = "NULL";
};

// Adds --authtype, -H/--hostname, --interface, --password, --port,
// --privlevel, --test and --username.
void add_options(argparse::Parser& parser, Options& options);
// The whole parser of a plugin with only these options.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version);

// The command line and the environment of "ipmitool <subcommand...>".
struct Command {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
};
[[nodiscard]] Command command(const Options& options, const std::vector<std::string>& subcommand);

// The tool's output: canned with --test, else the command's (the runner's
// error text when it cannot be run).
[[nodiscard]] Result<shell::CommandResult> run(const Options& options, const std::vector<std::string>& subcommand);

// Ends the run UNKNOWN for a tool that failed: with its standard error as
// the message (a text of several lines keeps them: the first is the status
// line, the others follow as lines of their own), or "ipmitool exited with
// code <n>." when it wrote none.
[[noreturn]] void fail(const shell::CommandResult& result);

}  // namespace lib::ipmi
