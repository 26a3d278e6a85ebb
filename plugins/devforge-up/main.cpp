// devforge-up: GitLab's health probe (plain text).
#include <string>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/frames/api.hpp"

namespace {

namespace base = lib::base;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks whether the GitLab application server processes requests, read from its health probe.";
constexpr const char* DEFAULT_URL = "http://localhost/-/health";

void main_(int argc, char** argv) {
    lib::api::probe::Options args(DEFAULT_URL);
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::probe::add_options(parser, args);
    parser.parse(argc, argv);

    const lib::api::probe::Answer probe = lib::api::probe::text(args, args.URL);
    // The comparison is exact: "GitLab OK\n" or a longer text around these words counts as a
    // problem. There is no else, so the code relies on finish() ending the run; if it returned,
    // the problem message would follow the healthy one.
    if (probe.text == "GitLab OK")
        lib::api::probe::finish(args, probe, "devforge-up", base::STATE_OK,
                                "The GitLab application server is processing requests, but this does not "
                                "mean that the database or other services are ready.");
    // An answer with another text is not a fixed state: --severity picks it, WARN when the option
    // is not given and CRIT with "crit".
    lib::api::probe::finish(args, probe, "devforge-up", lib::severity::state(args.SEVERITY),
                            "The GitLab application server seems to have a problem.");
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
