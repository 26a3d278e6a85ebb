#include "lib/families/nodebb.hpp"

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

namespace lib::nodebb {

void add_options(argparse::Parser& parser, Options& o) {
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
    parser.option({"-p", "--token"}, &o.TOKEN, "NodeBB API bearer token, made by an administrator.").required();
    parser.option({"--url"}, &o.URL,
                  fmt::format("NodeBB base URL; the API path is appended to it. Default: {}", DEFAULT_URL));
}

void add_severity(argparse::Parser& parser, std::string* severity, std::string_view what) {
    parser.option({"--severity"}, severity,
                  fmt::format("The state of {}. Default: {}", what, DEFAULT_SEVERITY))
        .choices({"warn", "crit"});
}

nlohmann::ordered_json get_data(const Options& o, std::string_view path) {
    return base::coe(url::fetch_json_or_canned(
        o.URL + std::string(path),
        {.insecure = o.INSECURE,
         .no_proxy = o.NO_PROXY,
         .timeout = o.TIMEOUT,
         .header = {{"Accept", "application/json"}, url::bearer(o.TOKEN)}},
        o.TEST));
}

}  // namespace lib::nodebb
