// The WildFly (JBoss) plugins: each sends one or a few operations to the
// server's HTTP management API (a POST of a JSON request to <url>/management,
// always with digest authentication) and judges the `result` of the answer.
// This module holds what they share: the options, the request and the
// datasource pool check that the XA and the non-XA pool plugins run with
// their own row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/args.hpp"
#include "lib/frames/api.hpp"

namespace lib::wildfly {

inline constexpr const char* VERSION = "2024031901";

inline constexpr bool DEFAULT_INSECURE = false;
inline constexpr const char* DEFAULT_MODE = "standalone";
inline constexpr bool DEFAULT_NO_PROXY = false;
inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:9990";
inline constexpr const char* DEFAULT_USERNAME = "wildfly-monitoring";

// The options of a WildFly plugin: the connection (URL, USERNAME and
// PASSWORD of the management user) and the mode rows that address a server
// in domain mode. WARN and CRIT stay as given: each plugin reads them as the
// number it compares (percent or days), and a text that is none fails there.
struct Options : api::Connection {
    Options() {
        INSECURE = DEFAULT_INSECURE;
        NO_PROXY = DEFAULT_NO_PROXY;
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
        USERNAME = DEFAULT_USERNAME;
    }
    std::string CRIT;
    std::vector<std::string> DATASOURCE;
    std::vector<std::string> DEPLOYMENT;
    std::optional<std::string> INSTANCE;
    std::string MODE = DEFAULT_MODE;
    std::optional<std::string> NODE;
    std::string WARN;
};

// What a plugin has beyond the options every one has.
struct Features {
    bool always_ok = true;
    // What --warning/--critical judge ("heap usage, in percent") and their
    // defaults; none: no thresholds.
    const char* thresholds = nullptr;
    const char* warn = nullptr;
    const char* crit = nullptr;
    // The type that reads them: a number, kept as given.
    argparse::Type<std::string> threshold_type = args::NUMBER_TEXT;
    // The repeatable filter: "--datasource" (DATASOURCE) or "--deployment"
    // (DEPLOYMENT) with the thing it names; none: no filter.
    const char* filter = nullptr;
    const char* filter_help = nullptr;
};

// Parses the command line; domain mode without --node and --instance ends
// the run UNKNOWN.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version,
                                 const Features& features);

// One management operation. The body carries its members in this order and
// only those that are set: operation, include-runtime ("true"), recursive
// ("true"), address (a list of one-member records), name, json (1).
struct Request {
    std::string operation;
    bool include_runtime = false;
    bool recursive = false;
    std::vector<std::pair<std::string, std::string>> address{};
    std::optional<std::string> name{};
    bool json = false;
};

[[nodiscard]] nlohmann::ordered_json body(const Request& request);

// The read-resource operation, with runtime values, of the JVM's platform
// MBean `type` ("memory", "threading", ...).
[[nodiscard]] Request mbean(std::string type);

// URL + "/management" + suffix, and in domain mode "/host/<NODE>/server/<INSTANCE>"
// (both percent-encoded, so neither can change the path).
[[nodiscard]] std::string request_url(const Options& options, std::string_view suffix = {});

// Sends the request and gives the answer's `result`. A failed request ends the
// run UNKNOWN with the HTTP client's error text; an answer whose `outcome` is
// not "success" ends it with "Error fetching data: " and the whole answer in
// double quotes, UNKNOWN (OK with --always-ok). An answer without `result`
// throws lib::jsonpath::Missing.
[[nodiscard]] nlohmann::ordered_json get_data(const Options& options, const Request& request,
                                              std::string_view suffix = {});

// The `result` of an operation on a wildcard address: a list of records
// with `address` and `result`; anything else throws lib::jsonpath::WrongType.
[[nodiscard]] const nlohmann::ordered_json& result_list(const nlohmann::ordered_json& result);

// What tells the two datasource pool plugins apart.
struct Pools {
    const char* kind;          // the path element that names the datasource: "xa-data-source"
    const char* label_prefix;  // "xa-ds"
    std::span<const char* const> statistics;  // the counters shown besides the usage
    const char* datasource_help;          // the help of --datasource
};

// Reads the pool statistics of every datasource of the row's kind, judges
// the active and the most ever used connections as shares of those
// available against WARN and CRIT, and ends the run; with --datasource
// names none of which the server has, UNKNOWN naming them.
[[noreturn]] void check_pools(const Options& options, const Pools& pools);

// The program of a pool plugin: the options (the thresholds of active and
// maximum used connections in percent, 80 and 90, and --datasource) and
// check_pools() inside the catch-all.
int run_pools(const Pools& pools, const char* description, const char* version, int argc, char** argv);

}  // namespace lib::wildfly
