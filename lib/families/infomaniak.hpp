// The REST API of the hosting provider Infomaniak: its public events
// (incidents and maintenance) and the Swiss Backup products and slots of an
// account. Every request is a GET with the API token as Bearer; an answer
// is a JSON object with "result" ("success") and the payload in "data".
//
// Setting: QMP_HOSTER_API_URL, the API's base address (default BASE_URL).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::infomaniak {

inline constexpr const char* VERSION = "2024041501";

inline constexpr const char* BASE_URL = "https://api.infomaniak.com";
inline constexpr const char* BASE_URL_ENV = "QMP_HOSTER_API_URL";
// The provider's public status page, in English.
inline constexpr const char* STATUS_PAGE_URL = "https://infomaniakstatus.com/?lang=en";
inline constexpr long long DEFAULT_TIMEOUT = 8;

// The connection of every plugin of the provider: the token (required) and
// the request settings.
struct Options : api::Connection {
    Options() { TIMEOUT = DEFAULT_TIMEOUT; }
};

// Adds --always-ok, --insecure, --no-proxy, --test, --timeout and --token.
void add_options(argparse::Parser& parser, Options& options);

// The base address in force: QMP_HOSTER_API_URL, else BASE_URL.
[[nodiscard]] std::string base_url();

// The addresses of the requests.
[[nodiscard]] std::string events_url();
[[nodiscard]] std::string products_url(std::string_view account_id);

// The answer of `url` (with --test the canned one), judged as every answer
// is: the request's failure as it is; an empty answer (null, {}, [], "" or
// false) "There was no result from <url>."; a "result" other than "success"
// the answer's error description, else "The answer of <url> holds no
// "result": "success"."
[[nodiscard]] Result<nlohmann::ordered_json> get(const Options& options, const std::string& url);

// The events answer.
[[nodiscard]] Result<nlohmann::ordered_json> get_events(const Options& options);
// The products answer of the account.
[[nodiscard]] Result<nlohmann::ordered_json> get_swiss_backup_products(const Options& options,
                                                                       std::string_view account_id);
// The slot listing: for each product of the account, in the order of the
// products answer, its slots answer with "product_customer_name" and
// "product_tags" added. Stops at the first request that fails. With --test
// the canned output is the whole listing, taken as it is.
[[nodiscard]] Result<nlohmann::ordered_json> get_swiss_backup_slots(const Options& options,
                                                                    std::string_view account_id);

// ---------------------------------------------------------------------------
// What the plugins that judge an account's Swiss Backup share.

// Their options: the account, the state of a set flag, and thresholds.
struct AccountOptions : Options {
    std::string ACCOUNT_ID;
    std::string SEVERITY = "warn";
    long long WARN = 0;
    long long CRIT = 0;
};

// What a plugin's help says: what of the account it reads ("products"),
// what --severity judges ("a locked slot"), when -w/-c judge
// ("at or above this slot usage, in percent"), and their defaults.
struct AccountTexts {
    const char* reads;
    const char* severity;
    const char* thresholds;
    long long warn;
    long long crit;
};

// The whole parser: add_options(), then --account-id (required; "The account
// whose Swiss Backup <reads> are read."), --severity ("State for
// <severity>."), -w/--warning and -c/--critical ("WARN <thresholds>.").
[[nodiscard]] AccountOptions parse_account_args(int argc, char** argv, const char* description,
                                                const char* version, const AccountTexts& texts);

// Ends the run UNKNOWN for an account whose answer lists none of what the
// plugin judges ("product", "slot"): "No Swiss Backup <what> found for
// account <id>." A backup account without them has nothing to judge.
[[noreturn]] void end_none_found(std::string_view what, std::string_view account_id);

// Whether a flag of a record is set: present, and neither null, false nor 0.
[[nodiscard]] bool flag(const nlohmann::ordered_json& record, std::string_view name);

// The names of a tag list ([{"name": ...}, ...]) joined by ", ".
[[nodiscard]] std::string tag_names(const nlohmann::ordered_json& tags);

}  // namespace lib::infomaniak
