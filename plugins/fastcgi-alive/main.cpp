// fastcgi-alive: fetches a PHP-FPM pool's ping page and compares the answer
// with the expected text, byte for byte.
#include <optional>
#include <string>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Fetches the ping page of a PHP-FPM pool and compares its answer with the expected text "
    "(exactly, nothing stripped).";

constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/fpm-ping";
constexpr const char* DEFAULT_RESPONSE = "pong";

struct Options {
    bool ALWAYS_OK = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::string RESPONSE = DEFAULT_RESPONSE;
    std::string SEVERITY = "warn";
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string URL = DEFAULT_URL;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows to perform \"insecure\" SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"--response"}, &o.RESPONSE,
                  fmt::format("Expected answer of the ping page. Default: {}", DEFAULT_RESPONSE));
    parser.option({"--severity"}, &o.SEVERITY,
                  "Severity of an unexpected answer: warn or crit. Default: warn")
        .choices({"warn", "crit"});
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", DEFAULT_TIMEOUT));
    parser.option({"-u", "--url"}, &o.URL, fmt::format("PHP-FPM ping URL. Default: {}", DEFAULT_URL));
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string answer = lib::base::coe(lib::url::fetch_or_canned(
        args.URL, {.insecure = args.INSECURE, .no_proxy = args.NO_PROXY, .timeout = args.TIMEOUT}, args.TEST));
    int state = lib::base::STATE_OK;
    if (answer != args.RESPONSE) state = args.SEVERITY == "crit" ? lib::base::STATE_CRIT : lib::base::STATE_WARN;
    lib::base::oao(lib::txt::printable(answer) + lib::base::state2str(state, true, " "), state,
                   lib::base::get_perfdata("ping", state, {}, {}, {}, 0, 3), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
