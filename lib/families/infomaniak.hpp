// The REST API of the hosting provider Infomaniak: its public events
// (incidents and maintenance) and the Swiss Backup products and slots of an
// account. Every request is a GET with the API token as Bearer; an answer
// is a JSON object with "result" ("success") and the payload in "data".
//
// Setting: QMP_HOSTER_API_URL, the API's base address (default BASE_URL).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"

namespace lib::infomaniak {

inline constexpr const char* VERSION = "2024041501";

inline constexpr const char* BASE_URL = "https://api.infomaniak.com";
inline constexpr const char* BASE_URL_ENV = "QMP_HOSTER_API_URL";
// The provider's public status page, in English.
inline constexpr const char* STATUS_PAGE_URL = "https://infomaniakstatus.com/?lang=en";
inline constexpr long long DEFAULT_TIMEOUT = 8;

// The options every plugin of the provider has.
struct Options {
    bool ALWAYS_OK = false;
    bool INSECURE = false;
    bool NO_PROXY = false;
    std::optional<std::vector<std::string>> TEST;
    long long TIMEOUT = DEFAULT_TIMEOUT;
    std::string TOKEN;
};
// Adds --always-ok, --insecure, --no-proxy, --test, --timeout and --token
// (required).
void add_options(argparse::Parser& parser, Options& options);

// A --test value's standard output read as the JSON answer, or the text
// "ValueError: No JSON object could be decoded".
[[nodiscard]] Result<nlohmann::ordered_json> canned_answer(const std::vector<std::string>& test);

// The base address in force: QMP_HOSTER_API_URL, else BASE_URL.
[[nodiscard]] std::string base_url();

// The addresses of the requests.
[[nodiscard]] std::string events_url();
[[nodiscard]] std::string products_url(std::string_view account_id);

// An answer judged as every request's is: the fetch's failure as it is; an
// empty answer "There was no result from <url>."; a "result" other than
// "success" the answer's error description; else the answer.
[[nodiscard]] Result<nlohmann::ordered_json> judge(std::string_view url, Result<nlohmann::ordered_json> fetched);

// The events answer.
[[nodiscard]] Result<nlohmann::ordered_json> get_events(std::string_view token, bool insecure = false,
                                                        bool no_proxy = false, long long timeout = DEFAULT_TIMEOUT);
// The products answer of the account.
[[nodiscard]] Result<nlohmann::ordered_json> get_swiss_backup_products(std::string_view account_id,
                                                                       std::string_view token, bool insecure = false,
                                                                       bool no_proxy = false,
                                                                       long long timeout = DEFAULT_TIMEOUT);
// The slot listing: for each product of the account, in the order of the
// products answer, its slots answer with "product_customer_name" and
// "product_tags" added. Stops at the first request that fails.
[[nodiscard]] Result<nlohmann::ordered_json> get_swiss_backup_slots(std::string_view account_id,
                                                                    std::string_view token, bool insecure = false,
                                                                    bool no_proxy = false,
                                                                    long long timeout = DEFAULT_TIMEOUT);

}  // namespace lib::infomaniak
