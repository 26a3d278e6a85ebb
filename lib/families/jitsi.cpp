#include "lib/families/jitsi.hpp"

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/io/canned.hpp"

namespace lib::jitsi {

void add_options(argparse::Parser& parser, Options& o) {
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"-p", "--password"}, &o.PASSWORD, "Password for Basic authentication.");
    parser.option({"--test"}, &o.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &o.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", DEFAULT_TIMEOUT));
    parser.option({"--url"}, &o.URL,
                  fmt::format("Jitsi Videobridge REST base URL. Default: {}", DEFAULT_URL));
    parser.option({"--username"}, &o.USERNAME,
                  "Username for Basic authentication. Default: none (no authentication)");
}

const std::vector<long>& every_status() {
    static const std::vector<long> statuses = [] {
        std::vector<long> all;
        for (long status = 100; status < 1000; ++status)
            if (status < 200 || status > 299) all.push_back(status);
        return all;
    }();
    return statuses;
}

Result<url::ExtendedResponse> get_data(const Options& o, Kind kind, const std::vector<long>& read_status) {
    url::FetchOptions fetch{.insecure = o.INSECURE, .no_proxy = o.NO_PROXY, .timeout = o.TIMEOUT,
                            .read_status = read_status};
    if (o.USERNAME) fetch.header.push_back(url::basic_auth(*o.USERNAME, o.PASSWORD.value_or("")));
    return kind == Kind::Json ? url::fetch_json_extended(o.URL, fetch) : url::fetch_extended(o.URL, fetch);
}

}  // namespace lib::jitsi
