// fastcgi-alive: fetches a PHP-FPM pool's ping page and compares the answer
// with the expected text, byte for byte.
#include <optional>
#include <string>
#include <vector>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

#include <fmt/format.h>

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024033101";
constexpr const char* DESCRIPTION =
    "Fetches the ping page of a PHP-FPM pool and compares its answer with the expected text "
    "(exactly, nothing stripped).";

constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/fpm-ping";
// What the status line shows for an empty answer, which has no text of its own.
constexpr const char* EMPTY_ANSWER = "The ping page answered nothing";
constexpr const char* DEFAULT_RESPONSE = "pong";

// Derives from the connection settings, so the same object can be handed to add_options and to
// page::text.
struct Options : api::Connection {
    std::string RESPONSE = DEFAULT_RESPONSE;
    std::string SEVERITY = "warn";
};

Options parse_args(int argc, char** argv) {
    // Both defaults are set before the options are declared; the parser changes them only when the
    // option is given.
    Options o{{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL}};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o,
                     {{api::Field::AlwaysOk}, {api::Field::Insecure}, {api::Field::NoProxy}});
    parser.option({"--response"}, &o.RESPONSE,
                  fmt::format("Expected answer of the ping page. Default: {}", DEFAULT_RESPONSE));
    lib::severity::add_option(parser, o.SEVERITY, "Severity of an unexpected answer: warn or crit. Default: warn");
    api::add_options(parser, o,
                     {{api::Field::Test},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {"-u", "--url"}, "PHP-FPM ping URL. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string answer = api::page::text(args);
    int state = lib::base::STATE_OK;
    // Compares the complete strings, so "pong\n" differs from "pong". The configured severity
    // applies only to such a difference; a failed fetch does not get this far.
    if (answer != args.RESPONSE) state = lib::severity::state(args.SEVERITY);
    // The printable form turns a line break into a visible \n, which shows why an answer that
    // looks right did not match.
    const std::string shown = answer.empty() ? std::string(EMPTY_ANSWER) : lib::txt::printable(answer);
    // The "ping" value is the state itself, 0 to 3. It is taken before --always-ok has its effect:
    // a mismatch with that option still records 1 or 2 while the exit code is 0.
    lib::base::oao(shown + lib::base::state2str(state, true, " "), state,
                   lib::base::get_perfdata("ping", state, {}, {}, {}, 0, 3), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
