/*
 * Fetches a health-check endpoint's body, or a canned one, and ends the run with the probe's
 * state. answer() does the getting for both fetch() and fetch_json(), and keeps the HTTP status
 * beside the body because fetch_json() needs it to tell a 503 error page from other broken JSON.
 * The options have to be parsed before either is called.
 */
#include "lib/frames/health_probe.hpp"

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/globals.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

namespace lib::health_probe {

namespace {

constexpr long FAILED_PROBE = 503;

struct Answer {
    long status = 200;
    std::string body;
};

Answer answer(const Options& options, std::string_view url) {
    // Canned output counts as status 200, so canned text that is no JSON gets the plain decoding
    // error, not the 503 one.
    if (options.TEST) return {200, canned::output(*options.TEST).out};
    base::coe(url::check_scheme(url));
    // read_status lets a 503 through with its body; without it coe() would end the run before that
    // body is seen.
    auto r = base::coe(url::fetch_extended(url, {.insecure = options.INSECURE,
                                                 .no_proxy = options.NO_PROXY,
                                                 .timeout = options.TIMEOUT,
                                                 .read_status = {FAILED_PROBE}}));
    return {r.status_code, std::move(r.response)};
}

}  // namespace

// A SEVERITY that str2state() does not know gives UNKNOWN; on the command line, choices() admits
// just warn and crit.
int Options::severity() const { return base::str2state(SEVERITY).value_or(base::STATE_UNKNOWN); }

// The help texts show the values `options` holds now, so a plugin sets its own URL or severity
// before this call.
void add_options(argparse::Parser& parser, Options& options) {
    parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &options.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &options.NO_PROXY, "Do not use a proxy.");
    parser.option({"--severity"}, &options.SEVERITY,
                  fmt::format("Severity for a failed probe. Default: {}", options.SEVERITY))
        .choices({"warn", "crit"});
    parser.option({"--test"}, &options.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &options.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", options.TIMEOUT));
    parser.option({"--url"}, &options.URL, fmt::format("Probe URL. Default: {}", options.URL));
}

std::string fetch(const Options& options, std::string_view url) { return answer(options, url).body; }

nlohmann::ordered_json fetch_json(const Options& options, std::string_view url) {
    Answer a = answer(options, url);
    auto json = url::decode_json(a.body);
    if (!json.ok && a.status == FAILED_PROBE)
        base::cu(fmt::format("HTTP error \"503 Service Unavailable\" while fetching {}", url::mask(url)));
    return base::coe(std::move(json));
}

void finish(const Options& options, std::string_view label, int state, std::string_view message) {
    base::oao(message, state, base::get_perfdata(label, state, {}, {}, {}, 0, 3), options.ALWAYS_OK);
}

}  // namespace lib::health_probe
