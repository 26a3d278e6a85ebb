/*
 * Handles one logon session, with the caller holding the state: get_token() returns a Login, which
 * get() and logout() take with each call. Two ids are involved, the one from the response header
 * that authorizes requests and the SessionId from the body that names the session to delete.
 * Errors come back as results and nothing here ends the run, so a caller can still log out after a
 * failed get().
 */
#include "plugins/vmbackup-jobs/veeam.hpp"

#include "lib/core/jsonpath.hpp"
#include "lib/net/url.hpp"

namespace lib::veeam {

namespace {

// The session's requests: the id in its header, JSON asked for.
url::Headers session_headers(const Login& login) {
    return {url::api_key(login.session_id, SESSION_HEADER), {"Accept", "application/json"}};
}

}  // namespace

void add_options(argparse::Parser& parser, api::Connection& c) {
    // Set before the options are registered, so they hold unless the command line names others.
    c.TIMEOUT = DEFAULT_TIMEOUT;
    c.URL = DEFAULT_URL;
    api::add_options(parser, c,
                     {{api::Field::Insecure},
                      {api::Field::NoProxy},
                      {api::Field::Password, {"-p", "--password"}, "Veeam API password.", true},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Url, {}, "Veeam Enterprise Manager API URL. Default: %(default)s"},
                      {api::Field::Username, {}, "Veeam API username.", true}});
}

Result<Login> get_token(const api::Connection& c) {
    auto answer = api::ask(c, {.url = c.URL + "/api/sessionMngr/?v=latest",
                               .auth = api::Auth::Basic,
                               .header = {{"Accept", "application/json"}},
                               .method = "POST"});
    if (!answer.ok) return fail(std::move(answer.error));
    const std::string* session = answer.value.header.find(SESSION_HEADER);
    if (!session || session->empty()) return fail(UNAUTHORIZED);
    // Copied first because `session` points into the answer, which is moved from on the next line;
    // braces evaluate left to right, so the move would come before the read.
    std::string id = *session;
    return ok(Login{std::move(answer.value), std::move(id)});
}

Result<nlohmann::ordered_json> get(const api::Connection& c, const Login& login, std::string_view path) {
    auto answer = api::ask(c, {.url = c.URL + std::string(path), .header = session_headers(login)});
    if (!answer.ok) return fail(std::move(answer.error));
    return ok(std::move(answer.value.json));
}

Result<Done> logout(const api::Connection& c, const Login& login) {
    const auto* id = jsonpath::find(login.answer.json, "SessionId");
    // Without a usable id no request is sent, as the path would name no session.
    if (!id || !id->is_string() || id->get<std::string>().empty())
        return fail("The login answer names no SessionId to log out.");
    // The empty second argument exempts no character, so a "/" in the id can't split the path
    // segment.
    auto answer = api::ask(c, {.url = c.URL + "/api/logonSessions/" + url::quote(id->get<std::string>(), ""),
                               .decode = api::Decode::Text,
                               .header = session_headers(login),
                               .method = "DELETE"});
    if (!answer.ok) return fail(std::move(answer.error));
    return ok();
}

}  // namespace lib::veeam
