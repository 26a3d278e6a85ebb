// NAS appliances running QTS, read through their CGI interface, which
// answers XML whose root element is QDocRoot: the login that gives the
// session id every request of a run carries, the requests the nas-* plugins
// make, and the answers as dictionaries (lib::xml::to_dict) read with
// lib::jsonpath paths ("func.ownContent.root.processor_load").
//
//   const auto o = lib::qts::parse_args(DESCRIPTION, VERSION, argc, argv);
//   const auto info = lib::qts::sysinfo(o);
//   const double load = lib::qts::number(info, "func.ownContent.root.cpu_tempc");
//
// The session id is a credential: it goes out percent-encoded and stands
// masked ("sid********") in every error text, as lib::url masks it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::qts {

inline constexpr const char* VERSION = "2024031501";

inline constexpr long long DEFAULT_TIMEOUT = 6;

using json = nlohmann::ordered_json;

// The connection of every nas-* plugin: URL and PASSWORD (required),
// USERNAME (default "admin") and the request settings; ALWAYS_OK stays off in
// the plugins without --always-ok.
struct Options : api::Connection {
    Options() {
        TIMEOUT = DEFAULT_TIMEOUT;
        USERNAME = "admin";
    }
};

// Adds --insecure, --no-proxy, --password, --timeout, --url, --username and,
// with `always_ok`, --always-ok (first) to the parser, bound to `options`.
void add_options(argparse::Parser& parser, Options& options, bool always_ok = true);

// The whole parser of a plugin that has no options of its own.
[[nodiscard]] Options parse_args(std::string description, std::string version, int argc, char** argv,
                                 bool always_ok = true);

// The options of a plugin that judges a usage in percent.
struct UsageOptions : Options {
    long long WARN = 0;
    long long CRIT = 0;
};

// Adds -c/--critical and -w/--warning ("Set the critical threshold <what>
// percentage. Default: <n>").
void add_usage_thresholds(argparse::Parser& parser, UsageOptions& options, std::string_view what);

// The answer to a request as a dictionary of its QDocRoot element. A failed
// request gives the HTTP client's error text; an answer that is not XML or
// whose root is not QDocRoot an error text that says so.
[[nodiscard]] Result<json> fetch(const Options& options, std::string_view path, const json& form = nullptr);

// Logs in (POST of the form user=<username>, pwd=<Base64 of the password>,
// form-encoded) and gives the session id, or "Failed to authenticate." when
// the answer's authPassed is "0" or it carries no session id. A --url that is
// neither http:// nor https:// fails with lib::url::SCHEME_ERROR.
[[nodiscard]] Result<std::string> get_auth_sid(const Options& options);
// The same; a failure ends the run UNKNOWN with its text.
[[nodiscard]] std::string login(const Options& options);

// GET of <URL>/cgi-bin/<path>?<query>&sid=<session id, percent-encoded>;
// a failure ends the run UNKNOWN with its text, an answer whose authPassed is
// "0" with "Insufficient permissions.".
[[nodiscard]] json get(const Options& options, std::string_view sid, std::string_view path, std::string_view query);

// The system information and the disk data.
[[nodiscard]] json sysinfo(const Options& options, std::string_view sid);
// Logs in and reads the system information: the start of the plugins that
// need nothing else.
[[nodiscard]] json sysinfo(const Options& options);
[[nodiscard]] json disk_data(const Options& options, std::string_view sid);

// A number of an answer (the appliances send every number as text); throws
// lib::jsonpath::Missing or WrongType, so the run ends UNKNOWN naming it.
[[nodiscard]] double number(const json& answer, std::string_view path);
// The same for a whole number.
[[nodiscard]] long long integer(const json& answer, std::string_view path);
// The text at `path`, "" for an empty element; throws lib::jsonpath::Missing.
[[nodiscard]] std::string text(const json& answer, std::string_view path);

}  // namespace lib::qts
