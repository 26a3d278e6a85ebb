// service: counts the Windows services whose name matches a pattern by their
// status and judges the count of those in the expected status against Nagios
// ranges. It runs on the Windows host itself; the judgement is in judge.hpp.
#include <optional>
#include <string>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"

#include "judge.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the state of one or more Windows services: the services whose name matches "
    "--service are counted by status, and the number in the expected status is judged "
    "against the ranges.";

constexpr const char* DEFAULT_WARN = "1:";
constexpr const char* DEFAULT_STARTTYPE = "automatic";

struct Options {
    bool ALWAYS_OK = false;
    std::optional<std::string> CRIT;
    std::string SERVICE;
    std::string STARTTYPE = DEFAULT_STARTTYPE;
    std::vector<std::string> STATUS = {"running"};
    std::optional<std::string> WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  "Set the CRIT threshold as a Nagios range for the number of matching services in the "
                  "expected status. Default: %(default)s",
                  lib::args::RANGE_OR_NONE);
    parser.option({"--service"}, &o.SERVICE,
                  "Service name. Case-insensitive regular expression, matched anywhere in the service's "
                  "name (not its display name).")
        .required();
    parser.option({"--starttype"}, &o.STARTTYPE,
                  "Accepted for compatibility; the start type is not compared. Default: %(default)s")
        .choices({"automatic", "disabled", "manual"});
    parser
        .append({"--status"}, &o.STATUS,
                "Expected service status. Can be specified multiple times; a service in any of them "
                "counts. Default: running",
                lib::argparse::Repeat::Replace)
        .choices(service::statuses());
    parser.option({"-w", "--warning"}, &o.WARN,
                  "Set the WARN threshold as a Nagios range for the number of matching services in the "
                  "expected status. Default: %(default)s",
                  lib::args::RANGE_OR_NONE);
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    if (!lib::base::WINDOWS) lib::base::cu("This check runs only on Windows.");
    // A Windows build reads the service list from the service control
    // manager and ends with service::judge(); this build has no such reader.
    (void)o;
    lib::base::cu("The Windows service list (service control manager) is not available in this build.");
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
