// What plugins that ask a health-check endpoint share (readiness, liveness
// and health probes): the options --always-ok, --insecure, --no-proxy,
// --severity, --test, --timeout and --url; the answer, fetched or canned, of
// which a 503 is read like a success, since such endpoints explain a failed
// probe in its body; and the end of the run with the state as performance
// data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"

namespace lib::health_probe {

inline constexpr long long DEFAULT_TIMEOUT = 3;

struct Options {
    bool ALWAYS_OK = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::string SEVERITY = "warn";  // "warn" or "crit"
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string URL;

    // The state of a failed probe.
    [[nodiscard]] int severity() const;
};

// Adds the seven options, with the values in `options` as their defaults.
void add_options(argparse::Parser& parser, Options& options);

// The body at `url` (200 to 299, or 503), or the canned standard output. Ends
// the run UNKNOWN with the error text when the request fails or any other
// status answers.
[[nodiscard]] std::string fetch(const Options& options, std::string_view url);

// fetch(), read as JSON. A 503 whose body is no JSON (a proxy's error page)
// ends UNKNOWN with the HTTP error; any other body that is no JSON with
// "ValueError: No JSON object could be decoded".
[[nodiscard]] nlohmann::ordered_json fetch_json(const Options& options, std::string_view url);

// Ends the run: the message, the state as the performance data item `label`
// (min 0, max 3) and --always-ok.
[[noreturn]] void finish(const Options& options, std::string_view label, int state, std::string_view message);

}  // namespace lib::health_probe
