// The Jitsi Videobridge plugins: the bridge's REST interface (COLIBRI
// statistics, the health endpoint), asked with optional Basic
// authentication, and the options both plugins share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/net/url.hpp"

namespace lib::jitsi {

inline constexpr const char* VERSION = "2024031401";

inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:8080";

// The options of every bridge plugin. URL is the bridge's REST base; a
// plugin appends its path before it asks.
struct Options {
    bool ALWAYS_OK = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::optional<std::string> PASSWORD;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string URL = DEFAULT_URL;
    std::optional<std::string> USERNAME;
};

// Adds --always-ok, --insecure, --no-proxy, -p/--password, --test, --timeout,
// --url and --username.
void add_options(argparse::Parser& parser, Options& options);

// Json: the body decoded as JSON too (response_json); Raw: the text only.
enum class Kind { Json, Raw };

// Every status a server can answer outside 200 to 299, for a caller that
// judges the status itself (FetchOptions::read_status).
[[nodiscard]] const std::vector<long>& every_status();

// Asks URL: with USERNAME, Basic authentication as "<username>:<password>"
// (an empty password when none is given); without it, none. TLS, proxies
// and time-out follow the options. A status outside 200 to 299 is a
// failure with the HTTP client's error text, unless `read_status` lists it.
[[nodiscard]] Result<url::ExtendedResponse> get_data(const Options& options, Kind kind = Kind::Json,
                                                     const std::vector<long>& read_status = {});

}  // namespace lib::jitsi
