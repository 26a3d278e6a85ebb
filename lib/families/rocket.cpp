#include "lib/families/rocket.hpp"

#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/net/url.hpp"

namespace lib::rocket {

namespace {

api::Request session_request(const Options& o, std::string_view name, const Session& s) {
    return {.url = api::endpoint(o.URL, name),
            .header = {url::api_key(s.auth_token, "X-Auth-Token"), url::api_key(s.user_id, "X-User-Id")}};
}

}  // namespace

void add_options(argparse::Parser& parser, Options& o) {
    using api::Field;
    api::add_options(
        parser, o,
        {{Field::Insecure},
         {Field::NoProxy},
         {Field::Password, {"-p", "--password"}, "Rocket.Chat API password.", true},
         {Field::Timeout},
         {Field::Url, {}, "Rocket.Chat API base URL. Default: %(default)s"},
         {Field::Username, {}, "Rocket.Chat API user; one with the \"view-statistics\" permission suffices.", true}});
}

Result<Session> get_token(const Options& o) {
    auto answer = api::ask(o, {.url = api::endpoint(o.URL, "login"),
                               .empty = api::Empty::Falsy,
                               .data = {{"user", o.USERNAME.value_or("")}, {"password", o.PASSWORD.value_or("")}}});
    if (!answer.ok) return fail(std::move(answer.error));
    const auto* token = jsonpath::find(answer.value.json, "data.authToken");
    const auto* user = jsonpath::find(answer.value.json, "data.userId");
    if (!token || !token->is_string() || !user || !user->is_string())
        return fail("Something went wrong, maybe user is unauthorized.");
    return ok(Session{token->get<std::string>(), user->get<std::string>()});
}

Result<nlohmann::ordered_json> get_stats(const Options& o, const Session& session) {
    auto request = session_request(o, "statistics", session);
    request.empty = api::Empty::Falsy;
    auto answer = api::ask(o, request);
    if (!answer.ok) return fail(std::move(answer.error));
    return ok(std::move(answer.value.json));
}

Result<bool> logout(const Options& o, const Session& session) {
    auto request = session_request(o, "logout", session);
    request.decode = api::Decode::Text;
    request.method = "POST";
    auto answer = api::ask(o, request);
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
