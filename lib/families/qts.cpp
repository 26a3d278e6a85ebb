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

bool refused(const json& answer) {
    const json* passed = jsonpath::find(answer, "authPassed");
    return passed && passed->is_string() && *passed == "0";
}
}  // namespace

void add_options(argparse::Parser& parser, Options& o, bool always_ok) {
    if (always_ok) parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--insecure"}, &o.INSECURE, "This option explicitly allows insecure SSL connections.");
    parser.flag({"--no-proxy"}, &o.NO_PROXY, "Do not use a proxy.");
    parser.option({"--password"}, &o.PASSWORD, "QTS password.").required();
    parser.option({"--timeout"}, &o.TIMEOUT, fmt::format("Network timeout in seconds. Default: {}", DEFAULT_TIMEOUT));
    parser.option({"--url"}, &o.URL, "QTS-based URL, for example https://nas.example.com:8080.").required();
    parser.option({"--username"}, &o.USERNAME, "QTS username. Default: admin");
}

Options parse_args(std::string description, std::string version, int argc, char** argv, bool always_ok) {
    Options o;
    argparse::Parser parser(std::move(description), std::move(version));
    add_options(parser, o, always_ok);
    parser.parse(argc, argv);
    return o;
}

Result<json> fetch(const Options& o, std::string_view path, const json& form) {
    const std::string url = base_url(o) + std::string(path);
    auto body = url::fetch(url, {.insecure = o.INSECURE, .no_proxy = o.NO_PROXY, .timeout = o.TIMEOUT, .data = form});
    if (!body.ok) return fail(body.error);
    auto doc = xml::parse(body.value);
    if (!doc.ok) return fail(fmt::format("The answer of {} is no XML: {}", url::mask(url), doc.error));
    const xml::Node root = doc.value->document_element();
    if (std::string_view(root.name()) != "QDocRoot")
        return fail(fmt::format("The answer of {} is no QDocRoot document", url::mask(url)));
    json dict = xml::to_dict(root);
    if (!dict.is_object()) dict = json::object();
    return lib::ok(std::move(dict));
}

Result<std::string> get_auth_sid(const Options& o) {
    if (auto scheme = url::check_scheme(o.URL); !scheme.ok) return fail(scheme.error);
    // The Base64 text holds "+", "/" and "=": the form encoding escapes them.
    const std::string pwd = base64::encode(o.PASSWORD);
    base::add_secret(pwd);
    base::add_secret(url::quote(pwd, ""));
    auto answer = fetch(o, "/cgi-bin/authLogin.cgi", {{"user", o.USERNAME}, {"pwd", pwd}});
    if (!answer.ok) return fail(answer.error);
    const json* sid = jsonpath::find(answer.value, "authSid");
    if (refused(answer.value) || !sid || !sid->is_string() || sid->get<std::string>().empty())
        return fail(AUTH_FAILED);
    return lib::ok(sid->get<std::string>());
}

std::string login(const Options& o) { return base::coe(get_auth_sid(o)); }

json get(const Options& o, std::string_view sid, std::string_view path, std::string_view query) {
    json answer = base::coe(fetch(o, fmt::format("/cgi-bin/{}?{}&sid={}", path, query, url::quote(sid, ""))));
    if (refused(answer)) base::cu("Insufficient permissions.");
    return answer;
}

json sysinfo(const Options& o, std::string_view sid) {
    return get(o, sid, "management/manaRequest.cgi", "subfunc=sysinfo&hd=no&multicpu=1");
}

json disk_data(const Options& o, std::string_view sid) {
    return get(o, sid, "disk/qsmart.cgi", "func=all_hd_data");
}

double number(const json& answer, std::string_view path) { return jsonpath::number(answer, path); }

long long integer(const json& answer, std::string_view path) {
    const json& value = jsonpath::get(answer, path);
    if (value.is_string()) {
        if (auto n = base::to_integer<long long>(txt::strip(value.get<std::string>()))) return *n;
    }
    throw jsonpath::WrongType(fmt::format("\"{}\" in the answer is no whole number: {}", path,
                                          txt::printable(value.dump(-1, ' ', false, json::error_handler_t::replace), 80)));
}

std::string text(const json& answer, std::string_view path) {
    const json& value = jsonpath::get(answer, path);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace lib::qts
