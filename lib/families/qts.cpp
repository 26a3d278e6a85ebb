/*
 * Logs in to a NAS over its CGI interface and turns the XML answers into JSON dictionaries that
 * callers read by path. get_auth_sid sends the encoded password and yields the session id, which
 * get then puts into the query of its request. Both go through request, which builds the URL, and
 * read, which sends it and decodes the answer. Errors travel as Result values up to get_auth_sid
 * and fetch; login and get end the run on them.
 */
#include "lib/families/qts.hpp"

#include <utility>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"
#include "lib/net/xml.hpp"

namespace lib::qts {

namespace {
constexpr const char* AUTH_FAILED = "Failed to authenticate.";

std::string base_url(const Options& o) {
    std::string_view url = o.URL;
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// The request of `path` below the base URL, its body form-encoded.
api::Request request(const Options& o, std::string_view path, const json& form) {
    return {.url = base_url(o) + std::string(path), .decode = api::Decode::None, .data = form};
}

// The answer as a dictionary of its QDocRoot element.
Result<json> read(const Options& o, const api::Request& r) {
    auto body = api::ask(o, r);
    if (!body.ok) return fail(std::move(body.error));
    const std::string source = url::answer_source(r.url);
    const auto view = [&](Result<xml::Document> doc) -> Result<json> {
        if (!doc.ok) return fail(fmt::format("The answer of {} is no XML: {}", url::shown(r.url), doc.error));
        const xml::Node root = doc.value->document_element();
        if (std::string_view(root.name()) != "QDocRoot")
            return fail(fmt::format("The answer of {} is no QDocRoot document", url::shown(r.url)));
        json dict = xml::to_dict(*doc.value, root);
        // Callers look up keys in the result, so a root that does not convert to an object counts
        // as one without keys.
        if (!dict.is_object()) dict = json::object();
        return lib::ok(std::move(dict));
    };
    return xml::decode(std::move(body.value.body), source, body.value.charset, view);
}

// An answer without authPassed, or with another type there, is not a refusal; the text "0" alone
// is.
bool refused(const json& answer) {
    const json* passed = jsonpath::find(answer, "authPassed");
    return passed && passed->is_string() && *passed == "0";
}
}  // namespace

void add_options(argparse::Parser& parser, Options& o, bool always_ok) {
    using api::Field;
    if (always_ok) api::add_options(parser, o, {{Field::AlwaysOk}});
    api::add_options(parser, o,
                     {{Field::Insecure},
                      {Field::NoProxy},
                      {Field::Password, {}, "QTS password.", true},
                      {Field::Timeout},
                      {Field::Url, {}, "QTS-based URL, for example https://nas.example.com:8080.", true},
                      {Field::Username, {}, "QTS username. Default: %(default)s"}});
}

Options parse_args(std::string description, std::string version, int argc, char** argv, bool always_ok) {
    Options o;
    argparse::Parser parser(std::move(description), std::move(version));
    add_options(parser, o, always_ok);
    parser.parse(argc, argv);
    return o;
}

void add_usage_thresholds(argparse::Parser& parser, UsageOptions& o, std::string_view what) {
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the critical threshold {} percentage. Default: %(default)s", what));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the warning threshold {} percentage. Default: %(default)s", what));
}

Result<json> fetch(const Options& o, std::string_view path, const json& form) {
    return read(o, request(o, path, form));
}

Result<std::string> get_auth_sid(const Options& o) {
    // The Base64 text holds "+", "/" and "=": the form encoding escapes them.
    const std::string pwd = base64::encode(o.PASSWORD.value_or(""));
    // Both spellings are registered before the request is built, as the password can turn up in
    // either: "a" is "YQ==" in Base64 and "YQ%3D%3D" in the form body.
    base::add_secret(pwd);
    base::add_secret(url::quote(pwd, ""));
    auto login = request(o, "/cgi-bin/authLogin.cgi", {{"user", o.USERNAME.value_or("")}, {"pwd", pwd}});
    login.check_scheme = true;
    auto answer = read(o, login);
    if (!answer.ok) return fail(answer.error);
    const json* sid = jsonpath::find(answer.value, "authSid");
    // An empty session id counts as a failed login too, so that no later request is built on a
    // blank sid.
    if (refused(answer.value) || !sid || !sid->is_string() || sid->get<std::string>().empty())
        return fail(AUTH_FAILED);
    return lib::ok(sid->get<std::string>());
}

std::string login(const Options& o) { return base::coe(get_auth_sid(o)); }

json get(const Options& o, std::string_view sid, std::string_view path, std::string_view query) {
    // The query is pasted in as it stands, so the caller must pass it already encoded; the session
    // id is escaped here.
    json answer = base::coe(fetch(o, fmt::format("/cgi-bin/{}?{}&sid={}", path, query, url::quote(sid, ""))));
    // fetch succeeds on a well-formed QDocRoot answer even if it is a refusal, so that is tested
    // separately before the data is used.
    if (refused(answer)) base::cu("Insufficient permissions.");
    return answer;
}

json sysinfo(const Options& o, std::string_view sid) {
    return get(o, sid, "management/manaRequest.cgi", "subfunc=sysinfo&hd=no&multicpu=1");
}

json sysinfo(const Options& o) { return sysinfo(o, login(o)); }

json disk_data(const Options& o, std::string_view sid) {
    return get(o, sid, "disk/qsmart.cgi", "func=all_hd_data");
}

double number(const json& answer, std::string_view path) { return jsonpath::number(answer, path); }

long long integer(const json& answer, std::string_view path) {
    const json& value = jsonpath::get(answer, path);
    // The text is stripped before it is converted, so " 42 " gives 42. A value that is not a
    // string, even a JSON number, falls through to the error.
    if (value.is_string()) {
        if (auto n = base::to_integer<long long>(txt::strip(value.get<std::string>()))) return *n;
    }
    // The replace handler keeps dump from throwing on invalid UTF-8, which would hide this error
    // behind another.
    throw jsonpath::WrongType(fmt::format("\"{}\" in the answer is no whole number: {}", path,
                                          txt::printable(value.dump(-1, ' ', false, json::error_handler_t::replace), 80)));
}

std::string text(const json& answer, std::string_view path) {
    const json& value = jsonpath::get(answer, path);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace lib::qts
