// confbridge-health: the health endpoint of a Jitsi Videobridge. Any answer
// but 200 means the bridge is unhealthy (it says so with 500); only a bridge
// that does not answer at all ends UNKNOWN.
#include <string>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/jitsi.hpp"

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION = "Checks the health endpoint of a Jitsi Videobridge.";

constexpr const char* DEFAULT_SEVERITY = "warn";

struct Options : lib::jitsi::Options {
    std::string SEVERITY = DEFAULT_SEVERITY;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::jitsi::add_options(parser, o);
    lib::severity::add_option(parser, o.SEVERITY,
                              fmt::format("Severity for alerting an unhealthy bridge. Default: {}", DEFAULT_SEVERITY));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const bool ok = lib::jitsi::healthy(args);
    const int state = ok ? lib::base::STATE_OK : lib::severity::state(args.SEVERITY);
    lib::base::oao(ok ? "Everything is ok." : "Problems with jitsi-videobridge.", state,
                   lib::base::get_perfdata("jitsi-videobridge-state", state, {}, {}, {}, 0, 2), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
