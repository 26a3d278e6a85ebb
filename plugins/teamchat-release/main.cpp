// teamchat-release: whether a newer Rocket.Chat release than the installed
// one has been published.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/cli/run.hpp"
#include "lib/families/rocket.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/lifecycle.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Checks whether a newer Rocket.Chat release than the installed one has been published on "
    "GitHub. Logs in to the Rocket.Chat REST API to read the installed version; the latest "
    "release is kept in a cache for --cache-expire hours.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CACHE_EXPIRE = 24;
// Handed to latest_release as the key of its cache; a changed key would no longer find a release
// stored earlier.
constexpr const char* CACHE_KEY = "teamchat-release";

struct Options {
    lib::rocket::Options api;
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--cache-expire"}, &o.CACHE_EXPIRE,
                  fmt::format("How long the latest release found stays cached, in hours. Default: {}",
                              DEFAULT_CACHE_EXPIRE));
    // The connection options fill the nested api member, which main_ passes on alone to
    // read_statistics.
    lib::rocket::add_options(parser, o.api);
    parser.parse(argc, argv);
    return o;
}

// The installed version: that of the nested statistics when the answer has
// them, else the answer's own.
std::string installed_version(const nlohmann::ordered_json& answer) {
    const auto* nested = lib::jsonpath::find(answer, "statistics");
    // An empty "statistics" object is not truthy, so the version is then read from the top level
    // of the answer.
    const bool in_nested = nested && lib::jsonpath::truthy(*nested);
    // get throws when the path is missing, unlike find, so an answer without a version ends the
    // run with state 3 instead of comparing an empty text.
    return lib::txt::json2str(lib::jsonpath::get(answer, in_nested ? "statistics.version" : "version"));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // Comes before the release lookup, so a failed login ends the run without asking GitHub.
    const std::string installed = installed_version(lib::rocket::read_statistics(args.api));
    // coe passes on the release found or ends the run with the lookup's error, so latest holds a
    // usable result below.
    const std::string latest =
        lib::base::coe(lib::lifecycle::latest_release(CACHE_KEY, "RocketChat", "Rocket.Chat", args.CACHE_EXPIRE));

    lib::lifecycle::report_release("Rocket.Chat", installed, latest, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
