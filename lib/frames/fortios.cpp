/*
 * Asks a FortiOS appliance's REST API and hands plugins the parsed answer. The option functions
 * fill Options, url() turns them into a request address, and fetch() sends it and makes sure the
 * answer holds "results". get() does the same but ends the run when the request fails;
 * results_list() or results_object() then check the shape, and value() reads single numbers.
 */
#include "lib/frames/fortios.hpp"

#include <utility>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::fortios {

using json = nlohmann::ordered_json;

void add_options(argparse::Parser& parser, Options& o) {
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME, "The appliance's address, optionally with \":port\".")
        .required();
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"--password"}, &o.PASSWORD, "The appliance's REST API access token.").required();
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
}

Options parse_args(std::string description, std::string version, int argc, char** argv) {
    Options o;
    argparse::Parser parser(std::move(description), std::move(version));
    add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// The token is quoted here, but `path` and `query` go in as they are, so callers must quote them.
// A query "a=1" gives "?a=1&access_token=...", an empty one "?access_token=..." without a stray
// "&".
std::string url(const Options& o, std::string_view path, std::string_view query) {
    return fmt::format("https://{}/api/v2/{}?{}{}access_token={}", o.HOSTNAME, path, query, query.empty() ? "" : "&",
                       url::quote(o.PASSWORD));
}

Result<json> fetch(const Options& o, std::string_view path, std::string_view query) {
    auto answer = url::fetch_json(url(o, path, query),
                                  {.insecure = o.INSECURE, .no_proxy = o.NO_PROXY, .timeout = o.TIMEOUT});
    // Looked up just for its failure: an answer without "results" throws here, not later in the
    // caller.
    if (answer.ok) (void)jsonpath::get(answer.value, "results");
    return answer;
}

json get(const Options& o, std::string_view path, std::string_view query) {
    return base::coe(fetch(o, path, query));
}

namespace {
// The reference points into `answer`, so the caller must keep that alive.
const json& results(const json& answer, bool list) {
    const json& value = jsonpath::get(answer, "results");
    // The error handler "replace" matters: bytes that are no valid UTF-8 would otherwise make
    // dump() throw while the error is being reported.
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
    // Unsigned goes first, since is_number_integer() is true for unsigned numbers too, and one
    // above LLONG_MAX would turn negative.
    if (number->is_number_unsigned()) return base::Value(number->get<unsigned long long>());
    if (number->is_number_integer()) return base::Value(number->get<long long>());
    return base::Value(number->get<double>());
}

}  // namespace lib::fortios
