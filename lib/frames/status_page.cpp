/*
 * Registers the options shared by plugins that read a status page, and fetches that page as text
 * or as JSON. add_options ties each option to a field of Options, so the values are in place once
 * the caller has parsed the command line, and both fetch functions read them from there. A failed
 * fetch ends the run inside base::coe, so callers get content only.
 */
#include "lib/frames/status_page.hpp"

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

namespace lib::status_page {

void add_options(argparse::Parser& parser, Options& options, std::string_view what) {
    parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &options.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &options.NO_PROXY, "Do not use a proxy.");
    parser.option({"--test"}, &options.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &options.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", options.TIMEOUT));
    // The help quotes the URL held at this moment, so a plugin sets its default before calling.
    parser.option({"-u", "--url"}, &options.URL, fmt::format("{}. Default: {}", what, options.URL));
}

std::string fetch(const Options& options, std::string_view suffix) {
    return base::coe(url::fetch_or_canned(
        options.URL + std::string(suffix),
        {.insecure = options.INSECURE, .no_proxy = options.NO_PROXY, .timeout = options.TIMEOUT}, options.TEST));
}

nlohmann::ordered_json fetch_json(const Options& options, std::string_view suffix) {
    return base::coe(url::fetch_json_or_canned(
        options.URL + std::string(suffix),
        {.insecure = options.INSECURE, .no_proxy = options.NO_PROXY, .timeout = options.TIMEOUT}, options.TEST));
}

}  // namespace lib::status_page
