/*
 * Turns a path and a query into a FortiOS REST call through the web-API frame and narrows the
 * answer to its payload. Control runs from get through fetch to url; results_list or
 * results_object then picks the payload, and value turns a single number into output form.
 */
#include "lib/families/fortios.hpp"

#include <utility>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::fortios {

using json = nlohmann::ordered_json;

void add_options(argparse::Parser& parser, Options& o) {
    using api::Field;
    api::add_options(parser, o,
                     {{Field::AlwaysOk},
                      {Field::Hostname, {}, "The appliance's address, optionally with \":port\".", true},
                      {Field::Insecure},
                      {Field::NoProxy},
                      {Field::Password, {}, "The appliance's REST API access token.", true},
                      {Field::Timeout}});
}

Options parse_args(std::string description, std::string version, int argc, char** argv) {
    Options o;
    argparse::Parser parser(std::move(description), std::move(version));
    add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

std::string url(const api::Connection& o, std::string_view path, std::string_view query) {
    // Only the token is quoted here, so path and query must arrive already encoded. The "&" is
    // added just for a non-empty query: "a=1" gives "?a=1&access_token=...", none gives
    // "?access_token=...".
    return url::origin("https", o.HOSTNAME) + fmt::format("/api/v2/{}?{}{}access_token={}", path, query,
                                                          query.empty() ? "" : "&", url::quote(o.PASSWORD.value_or("")));
}

Result<json> fetch(const Options& o, std::string_view path, std::string_view query) {
    auto answer = api::ask(o, {.url = url(o, path, query)});
    if (!answer.ok) return fail(std::move(answer.error));
    (void)jsonpath::get(answer.value.json, "results");
    return ok(std::move(answer.value.json));
}

json get(const Options& o, std::string_view path, std::string_view query) {
    return base::coe(fetch(o, path, query));
}

namespace {
// Returns a reference into the answer, not a copy, so the answer must outlive it; passing a
// temporary would leave it dangling.
const json& results(const json& answer, bool list) {
    const json& value = jsonpath::get(answer, "results");
    // The replace handler keeps dump from throwing on invalid UTF-8 while the error text is being
    // built.
    if (list ? !value.is_array() : !value.is_object())
        base::cu(fmt::format("The answer's \"results\" is no {}: {}", list ? "list" : "object",
                             txt::printable(value.dump(-1, ' ', false, json::error_handler_t::replace), 80)));
    return value;
}
}  // namespace

const json& results_list(const json& answer) { return results(answer, true); }
const json& results_object(const json& answer) { return results(answer, false); }

base::Value value(const json* number) {
    if (!number || !number->is_number()) return {};
    // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
    // one above the long long range would turn negative.
    if (number->is_number_unsigned()) return base::Value(number->get<unsigned long long>());
    if (number->is_number_integer()) return base::Value(number->get<long long>());
    return base::Value(number->get<double>());
}

}  // namespace lib::fortios
