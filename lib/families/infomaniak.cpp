/*
 * Turns the provider's REST API into judged JSON answers and gives plugins a shared command line.
 * Each address is built on base_url(), so one environment setting redirects all of them. get()
 * sends the request and lets only a "result" of "success" through. The slot listing chains it: one
 * request for the products, then one per product for its slots. Failures travel back as a Result
 * for the caller to report, while end_none_found() ends the run itself.
 */
#include "lib/families/infomaniak.hpp"

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::infomaniak {

void add_options(argparse::Parser& parser, Options& options) {
    using api::Field;
    api::add_options(parser, options,
                     {{Field::AlwaysOk},
                      {Field::Insecure},
                      {Field::NoProxy},
                      {Field::Test},
                      {Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {Field::Token, {}, "The API token.", true}});
}

std::string base_url() { return url::setting(BASE_URL_ENV, BASE_URL); }

std::string events_url() { return base_url() + "/2/events?locale=en"; }

std::string products_url(std::string_view account_id) {
    return base_url() + "/1/swiss_backups?account_id=" + url::quote(account_id, "");
}

Result<nlohmann::ordered_json> get(const Options& options, const std::string& url) {
    // FalsyButZero turns null, {}, [], "" and false into an error inside api::ask(). A bare 0
    // passes as an answer and is refused by the "result" check below.
    auto answer = api::ask(options, {.url = url, .empty = api::Empty::FalsyButZero, .auth = api::Auth::Bearer});
    if (!answer.ok) return fail(std::move(answer.error));
    auto& json = answer.value.json;
    // An answer can be valid JSON without being an object, such as 0. The lookup is made on
    // objects only, and the null pointer then leads to the same failure as a missing "result".
    const auto* result = json.is_object() ? jsonpath::find(json, "result") : nullptr;
    if (!result || *result != "success") {
        const auto* description = json.is_object() ? jsonpath::find(json, "error.description") : nullptr;
        return fail(description ? txt::json2str(*description)
                                : fmt::format("The answer of {} holds no \"result\": \"success\".", url::shown(url)));
    }
    return ok(std::move(json));
}

Result<nlohmann::ordered_json> get_events(const Options& options) { return get(options, events_url()); }

Result<nlohmann::ordered_json> get_swiss_backup_products(const Options& options, std::string_view account_id) {
    return get(options, products_url(account_id));
}

Result<nlohmann::ordered_json> get_swiss_backup_slots(const Options& options, std::string_view account_id) {
    // The canned text is a finished listing, a JSON array, which get() would refuse because it has
    // no "result" member. So it goes through api::ask() alone, and no slot request follows.
    if (options.TEST) {
        auto canned = api::ask(options, {.url = products_url(account_id)});
        if (!canned.ok) return fail(std::move(canned.error));
        return ok(std::move(canned.value.json));
    }
    auto products = get_swiss_backup_products(options, account_id);
    if (!products.ok) return products;
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (const auto& product : jsonpath::get(products.value, "data")) {
        // The id may be a JSON number, so it becomes text before it is quoted into the path: 7
        // gives /1/swiss_backups/7/slots.
        const std::string id = txt::json2str(jsonpath::get(product, "id"));
        auto slots = get(options, fmt::format("{}/1/swiss_backups/{}/slots", base_url(), url::quote(id, "")));
        // One failed product discards the slots gathered so far; the caller gets a complete
        // listing or an error.
        if (!slots.ok) return slots;
        // The two fields are copied from the product to the top level of its slots answer, beside
        // "data", so that each listing entry can be read without the products answer.
        slots.value["product_customer_name"] = jsonpath::get(product, "customer_name");
        slots.value["product_tags"] = jsonpath::get(product, "tags");
        listing.push_back(std::move(slots.value));
    }
    return ok(std::move(listing));
}

AccountOptions parse_account_args(int argc, char** argv, const char* description, const char* version,
                                  const AccountTexts& texts) {
    AccountOptions o;
    // The plugin's own defaults go in before parse(), so that -w and -c given on the command line
    // replace them.
    o.WARN = texts.warn;
    o.CRIT = texts.crit;
    argparse::Parser parser(description, version);
    add_options(parser, o);
    parser.option({"--account-id"}, &o.ACCOUNT_ID,
                  fmt::format("The account whose Swiss Backup {} are read.", texts.reads))
        .required();
    severity::add_option(parser, o.SEVERITY, fmt::format("State for {}. Default: %(default)s", texts.severity));
    parser.option({"-w", "--warning"}, &o.WARN, fmt::format("WARN {}. Default: %(default)s", texts.thresholds));
    parser.option({"-c", "--critical"}, &o.CRIT, fmt::format("CRIT {}. Default: %(default)s", texts.thresholds));
    parser.parse(argc, argv);
    return o;
}

void end_none_found(std::string_view what, std::string_view account_id) {
    base::cu(fmt::format("No Swiss Backup {} found for account {}.", what, txt::printable(account_id)));
}

bool flag(const nlohmann::ordered_json& record, std::string_view name) {
    const auto* value = jsonpath::find(record, name);
    // JSON comparison keeps types apart: false does not equal 0, so both are tested. Strings are
    // not interpreted, which means that "0" or "" counts as set.
    return value && !value->is_null() && *value != false && *value != 0;
}

std::string tag_names(const nlohmann::ordered_json& tags) {
    std::string joined;
    for (const auto& tag : tags) joined += (joined.empty() ? "" : ", ") + txt::json2str(jsonpath::get(tag, "name"));
    return joined;
}

}  // namespace lib::infomaniak
