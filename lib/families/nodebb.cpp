#include "lib/families/nodebb.hpp"

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/url.hpp"

namespace lib::nodebb {

int Options::severity() const { return *base::str2state(SEVERITY); }

Options parse_args(int argc, char** argv, const char* description, const char* version, const Features& f) {
    Options o;
    o.WARN = f.warn;
    o.CRIT = f.crit;
    argparse::Parser parser(description, version);
    if (f.always_ok) parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    if (f.thresholds) {
        parser.option({"-c", "--critical"}, &o.CRIT,
                      fmt::format("Set the critical threshold for {}, in percent. Default: {}", f.thresholds, f.crit));
        parser.option({"-w", "--warning"}, &o.WARN,
                      fmt::format("Set the warning threshold for {}, in percent. Default: {}", f.thresholds, f.warn));
    }
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    if (f.severity)
        parser.option({"--severity"}, &o.SEVERITY, fmt::format("The state of {}. Default: {}", f.severity, DEFAULT_SEVERITY))
            .choices({"warn", "crit"});
    parser.option({"--test"}, &o.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
    parser.option({"-p", "--token"}, &o.TOKEN, "NodeBB API bearer token, made by an administrator.").required();
    parser.option({"--url"}, &o.URL,
                  fmt::format("NodeBB base URL; the API path is appended to it. Default: {}", DEFAULT_URL));
    parser.parse(argc, argv);
    return o;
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
