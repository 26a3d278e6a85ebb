// The NodeBB forum plugins: each reads one page of the forum's
// administration read API (JSON, behind a bearer token) and judges it. This
// module holds what they share: the options and the request.
// Times in the pages are epoch milliseconds (lib::time::moment_ms shows them).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/frames/api.hpp"

namespace lib::nodebb {

inline constexpr const char* VERSION = "2024031401";

inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:4567/forum";
inline constexpr const char* DEFAULT_SEVERITY = "warn";

// The options of a forum plugin: the connection (URL, the bearer TOKEN and
// the request settings), and --severity and -w/-c where the plugin has them
// (Features).
struct Options : api::Connection {
    Options() {
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
    }
    std::string SEVERITY = DEFAULT_SEVERITY;
    long long WARN = 0;
    long long CRIT = 0;

    // The state of a finding without a threshold, by --severity.
    [[nodiscard]] int severity() const;
};

// What a plugin has beyond --insecure, --no-proxy, --test, --timeout,
// -p/--token and --url.
struct Features {
    bool always_ok = true;
    // What --severity judges ("a banned user"); none: no --severity.
    const char* severity = nullptr;
    // What -w/-c judge, in percent, and their defaults; none: no thresholds.
    const char* thresholds = nullptr;
    long long warn = 0;
    long long crit = 0;
};

[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version,
                                 const Features& features);

// The page at URL followed directly by `path` ("/api/admin/dashboard"), sent
// with "Accept: application/json" and the bearer token, decoded as JSON;
// with --test the canned standard output instead, and no request. Any
// failure ends the run UNKNOWN with the HTTP client's error text.
[[nodiscard]] nlohmann::ordered_json get_data(const Options& options, std::string_view path);

}  // namespace lib::nodebb
