/*
 * Sends requests to the Icinga 2 API. get_service() builds a filter body and passes it to
 * api_post() with "GET" as the method override; api_post() tidies the path, adds the headers,
 * posts the JSON and then pauses before it returns the answer, whether that is a success or a
 * failure.
 */
#include "plugins/feed/icinga.hpp"

#include "lib/cli/deadline.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/url.hpp"

namespace lib::icinga {

Result<nlohmann::ordered_json> api_post(std::string_view uri, std::string_view username, std::string_view password,
                                        const nlohmann::ordered_json& data, std::string_view method_override,
                                        bool insecure, bool no_proxy, long long timeout) {
    // Only in the path: a host named "v1..." stays as it is.
    const std::size_t path_at = uri.size() - http_wire::read_url(uri).rest.size();
    std::string target = txt::replace_all(uri.substr(path_at), "//v1", "/v1");
    target = std::string(uri.substr(0, path_at)) + txt::replace_all(target, "//v2", "/v2");
    url::Headers headers{{"Accept", "application/json"}, url::basic_auth(username, password),
                         {"Content-Type", "application/json"}};
    if (!method_override.empty()) headers.emplace_back("X-HTTP-Method-Override", std::string(method_override));
    // The `replace` handler puts a substitute character for bytes that are not UTF-8; by default
    // dump() would throw on them.
    auto answer = url::fetch_json(target, {.insecure = insecure,
                                           .no_proxy = no_proxy,
                                           .timeout = timeout,
                                           .header = std::move(headers),
                                           .data = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                           .encoding = url::Encoding::Text,
                                           .method = "POST"});
    // A pause that reaches the run's deadline ends the run there.
    deadline::sleep(DEFAULT_SLEEP, "the pause after a request to the Icinga API");
    return answer;
}

Result<nlohmann::ordered_json> get_service(std::string_view url, std::string_view username, std::string_view password,
                                           std::string_view servicename, std::string_view attrs, bool insecure,
                                           bool no_proxy, long long timeout) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array({"name"});
    // "name" always leads the list, so "state,acknowledgement" is sent as name, state,
    // acknowledgement.
    for (std::string_view attr : txt::split(attrs, ",")) names.push_back(attr);
    const nlohmann::ordered_json body = {{"filter", "service.__name == n"},
                                         {"filter_vars", {{"n", servicename}}},
                                         {"attrs", names}};
    return api_post(std::string(url) + "/v1/objects/services", username, password, body, "GET", insecure, no_proxy,
                    timeout);
}

}  // namespace lib::icinga
