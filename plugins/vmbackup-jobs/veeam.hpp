// The Veeam Backup Enterprise Manager REST API, on the web-API frame: a run
// logs in with Basic authentication, reads what it needs with the session id
// the server hands out in the X-RestSvcSessionId header, and logs that
// session out again, so logon sessions do not pile up on the server.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::veeam {

inline constexpr const char* VERSION = "2024031501";

inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "https://localhost:9398";

inline constexpr const char* SESSION_HEADER = "X-RestSvcSessionId";
inline constexpr const char* UNAUTHORIZED = "Something went wrong, maybe user is unauthorized.";

// Sets the API's defaults (--timeout, --url) in `connection` and adds
// --insecure, --no-proxy, -p/--password, --timeout, --url and --username.
void add_options(argparse::Parser& parser, api::Connection& connection);

// A login: the server's answer and the session id taken from its
// X-RestSvcSessionId header.
struct Login {
    api::Answer answer;
    std::string session_id;
};

// Logs in: a POST with an empty body to URL + "/api/sessionMngr/?v=latest"
// with Basic authentication and "Accept: application/json". Fails with the
// HTTP client's error text (an HTTP error status such as 401 included, an
// answer that is no JSON), or UNAUTHORIZED when the answer lacks the session
// header or it is empty.
[[nodiscard]] Result<Login> get_token(const api::Connection& connection);

// A GET of URL + path with the session header, decoded as JSON; fails with
// the HTTP client's error text.
[[nodiscard]] Result<nlohmann::ordered_json> get(const api::Connection& connection, const Login& login,
                                                 std::string_view path);

// Ends the logon session: a DELETE of URL + "/api/logonSessions/<SessionId>"
// (the id from the login answer's body, one percent-encoded path segment)
// with the session header. Fails with the HTTP client's error text, or when
// the login answer named no SessionId.
[[nodiscard]] Result<Done> logout(const api::Connection& connection, const Login& login);

}  // namespace lib::veeam
