// Requests to appliances that run FortiOS (FortiGate firewalls), for the
// fwgate-* plugins and the FortiOS end-of-life check: the common options
// (rows of the web-API frame), the URL of a REST API v2 call
// (the address in --hostname may carry ":port"; the access token goes into
// the query, percent-encoded), and the answer with its payload in
// `results`.
//
//   const lib::fortios::Options& o = ...;
//   auto answer = lib::fortios::get(o, "monitor/system/resource/usage", "resource=cpu&interval=1-min");
//   const auto& load = lib::jsonpath::get_number(answer, "results.cpu.0.current");
//
// Error texts are those of lib::url: the token stands masked in them
// ("access_token********"), as in every text the web-API frame gives.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::fortios {

inline constexpr const char* VERSION = "2023112901";

inline constexpr long long DEFAULT_TIMEOUT = 3;

// The options every fwgate-* plugin has: HOSTNAME is the appliance's
// address, PASSWORD its REST API access token.
struct Options : api::Connection {
    Options() { TIMEOUT = DEFAULT_TIMEOUT; }
};

// Adds --always-ok, -H/--hostname, --insecure, --no-proxy, --password and
// --timeout to the parser, bound to `options`.
void add_options(argparse::Parser& parser, Options& options);

// The whole parser of a plugin that has no options of its own.
[[nodiscard]] Options parse_args(std::string description, std::string version, int argc, char** argv);

// https://<hostname>/api/v2/<path>?<query>&access_token=<token>, the token
// the connection's PASSWORD; a bare IPv6 address as hostname goes in
// brackets ("[::1]:4443" names one with its port).
[[nodiscard]] std::string url(const api::Connection& options, std::string_view path, std::string_view query = {});

// The decoded answer to a GET of the path. An answer without `results`
// throws lib::jsonpath::Missing (so the run ends UNKNOWN naming it).
[[nodiscard]] Result<nlohmann::ordered_json> fetch(const Options& options, std::string_view path,
                                                   std::string_view query = {});
// The same; a failed request ends the run UNKNOWN with its error text.
[[nodiscard]] nlohmann::ordered_json get(const Options& options, std::string_view path,
                                         std::string_view query = {});

// The answer's `results` when it is a list or an object; any other value
// ends the run UNKNOWN.
[[nodiscard]] const nlohmann::ordered_json& results_list(const nlohmann::ordered_json& answer);
[[nodiscard]] const nlohmann::ordered_json& results_object(const nlohmann::ordered_json& answer);

// A number from an answer as output and judging take it (integers stay
// integers); nullptr gives none (an empty place, a threshold not applied).
[[nodiscard]] base::Value value(const nlohmann::ordered_json* number);
[[nodiscard]] inline base::Value value(const nlohmann::ordered_json& number) { return value(&number); }

}  // namespace lib::fortios
