// The NodeBB forum plugins: each reads one page of the forum's
// administration read API (JSON, behind a bearer token) and judges it. This
// module holds what they share: the connection options and the request.
// Times in the pages are epoch milliseconds (lib::time::moment_ms shows them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"

namespace lib::nodebb {

inline constexpr const char* VERSION = "2024031401";

inline constexpr bool DEFAULT_INSECURE = false;
inline constexpr bool DEFAULT_NO_PROXY = false;
inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:4567/forum";
inline constexpr const char* DEFAULT_SEVERITY = "warn";

// The options every forum plugin has.
struct Options {
    bool INSECURE = DEFAULT_INSECURE;
    bool NO_PROXY = DEFAULT_NO_PROXY;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string TOKEN;
    std::string URL = DEFAULT_URL;
};

// Adds --insecure, --no-proxy, --test, --timeout, -p/--token and --url.
void add_options(argparse::Parser& parser, Options& options);

// Adds --severity ("warn" or "crit"): the state of a finding that has no
// threshold, such as `what`.
void add_severity(argparse::Parser& parser, std::string* severity, std::string_view what);

// The page at URL followed directly by `path` ("/api/admin/dashboard"), sent
// with "Accept: application/json" and the bearer token, decoded as JSON;
// with --test the canned standard output instead, and no request. Any
// failure ends the run UNKNOWN with the HTTP client's error text.
[[nodiscard]] nlohmann::ordered_json get_data(const Options& options, std::string_view path);

}  // namespace lib::nodebb
