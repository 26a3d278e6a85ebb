// analytics-release: whether a newer Matomo release than the installed one
// has been published.
#include <stdexcept>
#include <string>

#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/lifecycle.hpp"
#include "lib/io/disk.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Checks whether a newer Matomo release than the installed one has been published on GitHub. "
    "Reads the installed version from the Matomo source tree; the latest release is kept in a cache "
    "for --cache-expire hours.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_CACHE_EXPIRE = 24;
constexpr const char* DEFAULT_PATH = "/var/www/html/matomo";
constexpr const char* CACHE_KEY = "analytics-release";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CACHE_EXPIRE = DEFAULT_CACHE_EXPIRE;
    std::string PATH = DEFAULT_PATH;
};

// The parser keeps pointers into the local Options, so parse() has to run before the return. An
// option that is not given leaves the default set in the struct.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--cache-expire"}, &o.CACHE_EXPIRE,
                  fmt::format("How long the latest release found stays cached, in hours. Default: {}",
                              DEFAULT_CACHE_EXPIRE));
    parser.option({"--path"}, &o.PATH,
                  fmt::format("Local path to your Matomo installation. Default: {}", DEFAULT_PATH));
    parser.parse(argc, argv);
    return o;
}

// The quoted text Matomo's version constant is assigned in core/Version.php.
std::string installed_version(const std::string& root) {
    const std::string file = root + "/core/Version.php";
    const std::string source = lib::base::coe(lib::disk::read_file(file));
    // Only the tail of the constant's name is matched, so "VERSION = '5.1.2'" yields 5.1.2. The
    // lazy group stops at the next quote, and the first match in the file counts.
    const auto found = lib::txt::compile_regex("N = '(.*?)'").value.search(source);
    // str(1) below needs a match. The exception ends the run with exit code 3 and names the file.
    if (!found) throw std::runtime_error(fmt::format("no version assignment in {}", file));
    return found->str(1);
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // The source tree is read first, so a wrong --path fails before GitHub or the cache is asked.
    const std::string installed = installed_version(args.PATH);
    // Prerelease::Zero makes a pre-release tag count as 0.0.0: with 5.0.0-rc1 published, an
    // installed 4.16.1 is still up to date.
    const std::string latest = lib::base::coe(lib::lifecycle::latest_release(
        CACHE_KEY, "matomo-org", "matomo", args.CACHE_EXPIRE, lib::lifecycle::Prerelease::Zero));

    lib::lifecycle::report_release("Matomo", installed, latest, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
