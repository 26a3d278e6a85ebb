// devforge-up: GitLab's health probe (plain text).
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/frames/health_probe.hpp"

namespace {

namespace base = lib::base;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks whether the GitLab application server processes requests, read from its health probe.";
constexpr const char* DEFAULT_URL = "http://localhost/-/health";

void main_(int argc, char** argv) {
    lib::health_probe::Options args{.URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::health_probe::add_options(parser, args);
    parser.parse(argc, argv);

    if (lib::health_probe::fetch(args, args.URL) == "GitLab OK")
        lib::health_probe::finish(args, "devforge-up", base::STATE_OK,
                                  "The GitLab application server is processing requests, but this does not "
                                  "mean that the database or other services are ready.");
    lib::health_probe::finish(args, "devforge-up", args.severity(),
                              "The GitLab application server seems to have a problem.");
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
