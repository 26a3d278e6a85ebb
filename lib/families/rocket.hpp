// The Rocket.Chat plugins: each run logs in to the REST API (version 1) with
// a user name and password, reads the server's statistics and logs out
// again, so no login token is left behind on the server.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/frames/api.hpp"

namespace lib::rocket {

inline constexpr const char* VERSION = "2024031501";

inline constexpr long long DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_URL = "http://localhost:3000/api/v1";

// The options every Rocket.Chat plugin has: the API's base URL, the login
// (USERNAME and PASSWORD, both required) and the connection settings.
struct Options : api::Connection {
    Options() {
        TIMEOUT = DEFAULT_TIMEOUT;
        URL = DEFAULT_URL;
    }
};

// Adds --insecure, --no-proxy, -p/--password, --timeout, --url and --username.
void add_options(argparse::Parser& parser, Options& options);

// A login session: the auth token and the user id the server handed out.
struct Session {
    std::string auth_token;
    std::string user_id;
};

// Logs in: a POST of the form fields user and password to the base URL
// with "/login" appended (unless it ends so). Fails with the HTTP client's
// error text, "There was no result from <login URL>." for an empty answer,
// and "Something went wrong, maybe user is unauthorized." for an answer
// without authToken and userId in its object data.
[[nodiscard]] Result<Session> get_token(const Options& options);

// The statistics: a GET of the base URL with "/statistics" appended (unless
// it ends so) with the session's headers X-Auth-Token and X-User-Id. Fails
// with the HTTP client's error text, or "There was no result from
// <statistics URL>." for an empty answer.
[[nodiscard]] Result<nlohmann::ordered_json> get_stats(const Options& options, const Session& session);

// Ends the session: a POST to the base URL with "/logout" appended (unless
// it ends so) with the session's headers.
[[nodiscard]] Result<bool> logout(const Options& options, const Session& session);

// Logs in, reads the statistics and logs out, also after a failed
// statistics request. A failed login or statistics request ends the run
// UNKNOWN with its error text; a failed logout changes nothing.
[[nodiscard]] nlohmann::ordered_json read_statistics(const Options& options);

}  // namespace lib::rocket
