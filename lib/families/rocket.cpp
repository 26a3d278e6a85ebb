#include "lib/families/rocket.hpp"

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::rocket {

namespace {

// The base URL with "/<endpoint>" appended, unless it already ends so.
std::string endpoint(const Options& o, std::string_view name) {
    const std::string suffix = "/" + std::string(name);
    return o.URL.ends_with(suffix) ? o.URL : o.URL + suffix;
}

url::FetchOptions settings(const Options& o) {
    return {.insecure = o.INSECURE, .no_proxy = o.NO_PROXY, .timeout = o.TIMEOUT};
}

url::Headers session_headers(const Session& s) {
    return {url::api_key(s.auth_token, "X-Auth-Token"), url::api_key(s.user_id, "X-User-Id")};
}

}  // namespace

void add_options(argparse::Parser& parser, Options& o) {
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"-p", "--password"}, &o.PASSWORD, "Rocket.Chat API password.").required();
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
    parser.option({"--url"}, &o.URL, fmt::format("Rocket.Chat API base URL. Default: {}", DEFAULT_URL));
    parser.option({"--username"}, &o.USERNAME,
                  "Rocket.Chat API user; one with the \"view-statistics\" permission suffices.")
        .required();
}

Result<Session> get_token(const Options& o) {
    const std::string login = endpoint(o, "login");
    auto fetch = settings(o);
    fetch.data = {{"user", o.USERNAME}, {"password", o.PASSWORD}};
    auto answer = url::fetch_json(login, fetch);
    if (!answer.ok) return fail(std::move(answer.error));
    if (!jsonpath::truthy(answer.value))
        return fail(fmt::format("There was no result from {}.", txt::printable(url::mask(login))));
    const auto* token = jsonpath::find(answer.value, "data.authToken");
    const auto* user = jsonpath::find(answer.value, "data.userId");
    if (!token || !token->is_string() || !user || !user->is_string())
        return fail("Something went wrong, maybe user is unauthorized.");
    return ok(Session{token->get<std::string>(), user->get<std::string>()});
}

Result<nlohmann::ordered_json> get_stats(const Options& o, const Session& session) {
    const std::string statistics = endpoint(o, "statistics");
    auto fetch = settings(o);
    fetch.header = session_headers(session);
    auto answer = url::fetch_json(statistics, fetch);
    if (!answer.ok) return answer;
    if (!jsonpath::truthy(answer.value))
        return fail(fmt::format("There was no result from {}.", txt::printable(url::mask(statistics))));
    return answer;
}

Result<bool> logout(const Options& o, const Session& session) {
    auto fetch = settings(o);
    fetch.header = session_headers(session);
    fetch.method = "POST";
    auto answer = url::fetch(endpoint(o, "logout"), fetch);
    if (!answer.ok) return fail(std::move(answer.error));
    return ok(true);
}

nlohmann::ordered_json read_statistics(const Options& o) {
    const Session session = base::coe(get_token(o));
    auto statistics = get_stats(o, session);
    (void)logout(o, session);
    return base::coe(std::move(statistics));
}

}  // namespace lib::rocket
