/*
 * Turns parsed options into an ipmitool call and its result. command() builds the argument list
 * and environment without running anything, which lets it be checked on its own; run() executes
 * that, or returns the canned output instead. A caller that finds the tool has failed hands the
 * result to fail(), which ends the run.
 */
#include "lib/families/ipmi.hpp"

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"

namespace lib::ipmi {

void add_options(argparse::Parser& parser, Options& o) {
    parser.option({"--authtype"}, &o.V15AUTHTYPE,
                  "Authentication type of an IPMI v1.5 LAN session. Default: NONE")
        .choices({"NONE", "PASSWORD", "MD2", "MD5", "OEM"});
    parser.option({"-H", "--hostname"}, &o.HOSTNAME,
                  "Address of a remote BMC. Without it the local BMC is read. Default: none");
    parser.option({"--interface"}, &o.INTERFACE,
                  "LAN interface: \"lan\" (IPMI v1.5) or \"lanplus\" (IPMI v2.0). Default: lan")
        .choices({"lan", "lanplus"});
    parser.option({"--password"}, &o.PASSWORD,
                  "Password of the remote BMC. It reaches ipmitool in its environment, never on its "
                  "command line. Default: none");
    parser.option({"--port"}, &o.PORT, "UDP port of the remote BMC. Default: 623");
    parser.option({"--privlevel"}, &o.PRIVLEVEL, "Session privilege level. Default: USER")
        .choices({"CALLBACK", "USER", "OPERATOR", "ADMINISTRATOR"});
    parser.option({"--test"}, &o.TEST, canned::HELP, args::CSV);
    parser.option({"--username"}, &o.USERNAME, "User name on the remote BMC. Default: NULL");
}

Options parse_args(int argc, char** argv, const char* description, const char* version) {
    Options o;
    argparse::Parser parser(description, version);
    add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

Command command(const Options& o, const std::vector<std::string>& subcommand) {
    Command c{{"ipmitool"}, {}};
    // An empty host name counts as none. The local BMC is then read and every LAN option is
    // dropped, the password included.
    if (o.HOSTNAME && !o.HOSTNAME->empty()) {
        const auto add = [&](const char* flag, const std::string& value) {
            // A flag is left out together with its empty value; alone, it would take the next
            // argument as its value.
            if (value.empty()) return;
            c.argv.emplace_back(flag);
            c.argv.push_back(value);
        };
        // The authentication type applies to IPMI v1.5 sessions, so "lanplus" goes without -A.
        if (o.INTERFACE == "lan") add("-A", o.V15AUTHTYPE);
        add("-H", *o.HOSTNAME);
        add("-I", o.INTERFACE);
        add("-L", o.PRIVLEVEL);
        add("-p", o.PORT);
        if (o.PASSWORD && !o.PASSWORD->empty()) {
            // -E tells ipmitool to read IPMI_PASSWORD from its environment. As an argument, the
            // password could be seen in the process list.
            c.argv.emplace_back("-E");
            c.env.emplace_back("IPMI_PASSWORD", *o.PASSWORD);
        }
        add("-U", o.USERNAME);
    }
    c.argv.insert(c.argv.end(), subcommand.begin(), subcommand.end());
    return c;
}

Result<shell::CommandResult> run(const Options& o, const std::vector<std::string>& subcommand) {
    if (o.TEST) return ok(canned::output(*o.TEST));
    const auto c = command(o, subcommand);
    return shell::shell_exec(c.argv, {.env = c.env});
}

void fail(const shell::CommandResult& result) {
    // Standard error holding nothing but whitespace counts as empty, so the exit code is reported
    // instead.
    const std::string_view err = txt::strip(result.err);
    base::cu(err.empty() ? fmt::format("ipmitool exited with code {}.", result.retc) : std::string(err));
}

}  // namespace lib::ipmi
