/*
 * Asks the bridge's REST interface for its statistics and its health. Both calls build their
 * request with request() and send it through api::get(), so they share address and authentication.
 */
#include "lib/families/jitsi.hpp"

#include <string>

namespace lib::jitsi {

namespace {

constexpr long HEALTHY = 200;

}  // namespace

void add_options(argparse::Parser& parser, Options& o) {
    using api::Field;
    api::add_options(parser, o,
                     {{Field::AlwaysOk},
                      {Field::Insecure},
                      {Field::NoProxy},
                      {Field::Password, {"-p", "--password"}, "Password for Basic authentication."},
                      {Field::Test},
                      {Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {Field::Url, {}, "Jitsi Videobridge REST base URL. Default: %(default)s"},
                      {Field::Username, {}, "Username for Basic authentication. Default: none (no authentication)"}});
}

api::Request request(const Options& o, std::string_view path, api::Decode decode) {
    return {.url = o.URL + std::string(path), .decode = decode, .auth = api::Auth::Basic};
}

nlohmann::ordered_json statistics(const Options& o) { return api::get(o, request(o, "/colibri/stats")).json; }

bool healthy(const Options& o) {
    auto health = request(o, "/about/health", api::Decode::Text);
    // Accepting every status keeps a 500 from being treated as a failed request, so it reaches the
    // comparison below and yields false.
    health.read_status = api::every_status();
    const api::Answer answer = api::get(o, health);
    // A canned answer is judged by its text, a real one by its status alone, whatever the body
    // says.
    return o.TEST ? answer.body == "200" : answer.status == HEALTHY;
}

}  // namespace lib::jitsi
