#include "lib/families/infomaniak.hpp"

#include <fmt/format.h>

#include "lib/cli/args.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/io/canned.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::infomaniak {

namespace {

Result<nlohmann::ordered_json> get(const std::string& url, std::string_view token, bool insecure, bool no_proxy,
                                   long long timeout) {
    return judge(url, url::fetch_json(url, {.insecure = insecure,
                                            .no_proxy = no_proxy,
                                            .timeout = timeout,
                                            .header = {url::bearer(token)}}));
}

bool empty_answer(const nlohmann::ordered_json& answer) {
    return answer.is_null() || ((answer.is_object() || answer.is_array() || answer.is_string()) && answer.empty()) ||
           (answer.is_boolean() && !answer.get<bool>());
}

}  // namespace

void add_options(argparse::Parser& parser, Options& options) {
    parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &options.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &options.NO_PROXY, "Do not use a proxy.");
    parser.option({"--test"}, &options.TEST, canned::HELP, args::CSV);
    parser.option({"--timeout"}, &options.TIMEOUT,
                  fmt::format("Network timeout in seconds. Default: {} (seconds)", options.TIMEOUT));
    parser.option({"--token"}, &options.TOKEN, "The API token.").required();
}

Result<nlohmann::ordered_json> canned_answer(const std::vector<std::string>& test) {
    return url::decode_json(canned::output(test).out);
}

std::string base_url() { return url::setting(BASE_URL_ENV, BASE_URL); }

std::string events_url() { return base_url() + "/2/events?locale=en"; }

std::string products_url(std::string_view account_id) {
    return base_url() + "/1/swiss_backups?account_id=" + url::quote(account_id, "");
}

Result<nlohmann::ordered_json> judge(std::string_view url, Result<nlohmann::ordered_json> fetched) {
    if (!fetched.ok) return fetched;
    const auto& answer = fetched.value;
    if (empty_answer(answer)) return fail(fmt::format("There was no result from {}.", url::mask(url)));
    const auto* result = answer.is_object() ? jsonpath::find(answer, "result") : nullptr;
    if (!result || *result != "success") {
        const auto* description = answer.is_object() ? jsonpath::find(answer, "error.description") : nullptr;
        return fail(description ? txt::json2str(*description)
                                : fmt::format("The answer of {} holds no \"result\": \"success\".", url::mask(url)));
    }
    return fetched;
}

Result<nlohmann::ordered_json> get_events(std::string_view token, bool insecure, bool no_proxy, long long timeout) {
    return get(events_url(), token, insecure, no_proxy, timeout);
}

Result<nlohmann::ordered_json> get_swiss_backup_products(std::string_view account_id, std::string_view token,
                                                         bool insecure, bool no_proxy, long long timeout) {
    return get(products_url(account_id), token, insecure, no_proxy, timeout);
}

Result<nlohmann::ordered_json> get_swiss_backup_slots(std::string_view account_id, std::string_view token,
                                                      bool insecure, bool no_proxy, long long timeout) {
    auto products = get_swiss_backup_products(account_id, token, insecure, no_proxy, timeout);
    if (!products.ok) return products;
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (const auto& product : jsonpath::get(products.value, "data")) {
        const std::string id = txt::json2str(jsonpath::get(product, "id"));
        auto slots = get(fmt::format("{}/1/swiss_backups/{}/slots", base_url(), url::quote(id, "")), token, insecure,
                         no_proxy, timeout);
        if (!slots.ok) return slots;
        slots.value["product_customer_name"] = jsonpath::get(product, "customer_name");
        slots.value["product_tags"] = jsonpath::get(product, "tags");
        listing.push_back(std::move(slots.value));
    }
    return ok(std::move(listing));
}

}  // namespace lib::infomaniak
