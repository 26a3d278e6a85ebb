// The Jitsi Videobridge plugins: the bridge's REST interface (COLIBRI
// statistics, the health endpoint), asked with optional Basic
// authentication, and the options both plugins share.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/frames/api.hpp"

namespace lib::jitsi {

inline constexpr const char* VERSION = "2024031401";

inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:8080";

// The options of every bridge plugin. URL is the bridge's REST base; the
// requests below append their paths.
struct Options : api::Connection {
    Options() {
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
    }
};

// Adds --always-ok, --insecure, --no-proxy, -p/--password, --test, --timeout,
// --url and --username.
void add_options(argparse::Parser& parser, Options& options);

// The request of `path` below the base URL: with USERNAME, Basic
// authentication as "<username>:<password>" (an empty password when none is
// given); without it, none.
[[nodiscard]] api::Request request(const Options& options, std::string_view path,
                                   api::Decode decode = api::Decode::Json);

// The COLIBRI statistics (/colibri/stats), or the canned standard output read
// as JSON. Ends the run UNKNOWN with the error text.
[[nodiscard]] nlohmann::ordered_json statistics(const Options& options);

// Whether the health endpoint (/about/health) answers 200; any other status
// is an unhealthy bridge, only a bridge that does not answer at all ends the
// run UNKNOWN. With --test: whether the canned standard output is "200".
[[nodiscard]] bool healthy(const Options& options);

}  // namespace lib::jitsi
