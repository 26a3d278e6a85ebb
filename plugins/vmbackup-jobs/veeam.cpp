#include "plugins/vmbackup-jobs/veeam.hpp"

#include <fmt/format.h>

#include "lib/core/jsonpath.hpp"

namespace lib::veeam {

namespace {

url::FetchOptions settings(const Options& o) {
    return {.insecure = o.INSECURE, .no_proxy = o.NO_PROXY, .timeout = o.TIMEOUT};
}

}  // namespace

void add_options(argparse::Parser& parser, Options& o) {
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"-p", "--password"}, &o.PASSWORD, "Veeam API password.").required();
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {} (seconds)", DEFAULT_TIMEOUT));
    parser.option({"--url"}, &o.URL,
                  fmt::format("Veeam Enterprise Manager API URL. Default: {}", DEFAULT_URL));
    parser.option({"--username"}, &o.USERNAME, "Veeam API username.").required();
}

Result<Login> get_token(const Options& o) {
    auto fetch = settings(o);
    fetch.method = "POST";
    fetch.header = {url::basic_auth(o.USERNAME, o.PASSWORD), {"Accept", "application/json"}};
    auto answer = url::fetch_json_extended(o.URL + "/api/sessionMngr/?v=latest", fetch);
    if (!answer.ok) return fail(std::move(answer.error));
    const std::string* session = answer.value.response_header.find(SESSION_HEADER);
    if (!session || session->empty()) return fail(UNAUTHORIZED);
    std::string id = *session;
    return ok(Login{std::move(answer.value), std::move(id)});
}

Result<nlohmann::ordered_json> get(const Options& o, const Login& login, std::string_view path) {
    auto fetch = settings(o);
    fetch.header = {url::api_key(login.session_id, SESSION_HEADER), {"Accept", "application/json"}};
    return url::fetch_json(o.URL + std::string(path), fetch);
}

Result<Done> logout(const Options& o, const Login& login) {
    const auto* id = jsonpath::find(login.response.response_json, "SessionId");
    if (!id || !id->is_string() || id->get<std::string>().empty())
        return fail("The login answer names no SessionId to log out.");
    auto fetch = settings(o);
    fetch.method = "DELETE";
    fetch.header = {url::api_key(login.session_id, SESSION_HEADER), {"Accept", "application/json"}};
    auto answer = url::fetch(o.URL + "/api/logonSessions/" + url::quote(id->get<std::string>(), ""), fetch);
    if (!answer.ok) return fail(std::move(answer.error));
    return ok();
}

}  // namespace lib::veeam
