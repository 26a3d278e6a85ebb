#include "lib/net/url.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/transport.hpp"

namespace lib::url {

using nlohmann::ordered_json;

namespace {

// Every run of letters starts upper case and goes on lower case:
// "x-auth-TOKEN" -> "X-Auth-Token".
std::string title_case(std::string_view name) {
    std::string out = txt::lower(name);
    bool in_word = false;
    for (char& c : out) {
        const bool letter = c >= 'a' && c <= 'z';
        if (letter && !in_word) c = txt::upper(std::string_view(&c, 1)).front();
        in_word = letter;
    }
    return out;
}

// Reason phrases for answers whose status line brings none.
std::string_view standard_reason(long code) {
    static constexpr std::pair<long, std::string_view> REASONS[] = {
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a Teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, reason] : REASONS)
        if (c == code) return reason;
    return {};
}

// --- request bodies ---------------------------------------------------------

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

void append_quoted_plus(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (unreserved(c))
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, c);
    }
}

std::string json_text(const ordered_json& value);

std::string field_text(const ordered_json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_boolean()) return std::string(txt::bool2str(value.get<bool>()));
    if (value.is_null()) return std::string(txt::NONE);
    if (value.is_number()) return value.dump();
    return json_text(value);
}

// JSON text with ", " and ": " between items and ASCII only.
std::string json_text(const ordered_json& value) {
    auto scalar = [](const ordered_json& v) {
        return v.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    };
    if (value.is_object()) {
        std::string out = "{";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ", ";
            out += scalar(it.key());
            out += ": ";
            out += json_text(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            out += json_text(value[i]);
        }
        return out + "]";
    }
    return scalar(value);
}

// The body as it goes out, or the text of the type error.
Result<std::string> encode_body(const ordered_json& data, Encoding encoding) {
    switch (encoding) {
        case Encoding::Urlencode: {
            if (!data.is_object()) return fail("a form body must be a map of fields");
            std::string out;
            for (auto it = data.begin(); it != data.end(); ++it) {
                if (!out.empty()) out += '&';
                append_quoted_plus(out, it.key());
                out += '=';
                append_quoted_plus(out, field_text(it.value()));
            }
            return ok(std::move(out));
        }
        case Encoding::SerializedJson:
            return ok(json_text(data));
        case Encoding::Text:
            if (data.is_object() || data.is_array())
                return fail("a map or list body needs the encoding urlencode or serialized-json");
            return ok(field_text(data));
    }
    return fail("unknown encoding");
}

bool is_empty_body(const ordered_json& data) {
    return data.is_null() || ((data.is_object() || data.is_string() || data.is_array()) && data.empty());
}

// --- charsets -----------------------------------------------------------------


// The charset parameter of a Content-Type value, lower case; empty for none.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        content_type.remove_prefix(pos + 1);
        pos = content_type.find(';');
        std::string_view param = txt::strip(content_type.substr(0, pos));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !txt::iequals(txt::strip(param.substr(0, eq)), "charset")) continue;
        std::string_view value = txt::strip(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return txt::lower(txt::strip(value));
    }
    return {};
}

// --- masking ------------------------------------------------------------------

std::vector<std::string>& keys() {
    static std::vector<std::string> list{"token", "password", "sid"};
    return list;
}

// --- one request and its hops, whatever transport carries them ---------------

using transport::Exchange;
using transport::Hop;
using transport::Phase;

std::string unknown_error(std::string_view url) {
    return fmt::format("Unknown error while fetching {}, maybe timeout or error on webserver", shown(url));
}

// The reason phrase is the server's text.
std::string http_error(long code, std::string_view reason, std::string_view url) {
    std::string status = std::to_string(code);
    if (reason.empty()) reason = standard_reason(code);
    if (!reason.empty()) status += fmt::format(" {}", txt::printable(reason));
    return fmt::format("HTTP error \"{}\" while fetching {}", detail::mask_text(status), shown(url));
}

// The outgoing header lines: the caller's names in title case, the fixed
// headers replacing caller values of the same names. None when a caller
// header breaks the rule of every header line (http_wire::header_safe: a
// line break or another control byte, a colon in the name).
std::optional<Headers> request_headers(const Headers& caller, bool has_body, bool keep_alive) {
    Headers out;
    auto put = [&out](std::string name, std::string value) {
        for (auto& [n, v] : out)
            if (n == name) {
                v = std::move(value);
                return;
            }
        out.emplace_back(std::move(name), std::move(value));
    };
    for (const auto& [name, value] : caller) {
        if (!http_wire::header_safe(name, value)) return std::nullopt;
        put(title_case(name), value);
    }
    if (!keep_alive) put("Connection", "close");
    put("User-Agent", USER_AGENT);
    if (has_body) {
        bool typed = false;
        for (const auto& [n, v] : out) typed = typed || n == "Content-Type";
        if (!typed) put("Content-Type", "application/x-www-form-urlencoded");
    }
    return out;
}

// Headers that say how to talk, not who is talking. Every other header a
// caller sends (Authorization, Cookie, API keys, session ids, user ids)
// counts as a credential.
bool harmless_header(std::string_view name) {
    static constexpr std::string_view HARMLESS[] = {
        "Accept",     "Accept-Charset", "Accept-Encoding", "Accept-Language", "Cache-Control",
        "Connection", "Content-Type",   "Expect",          "OCS-APIRequest",  "Pragma",
        "User-Agent", "X-Requested-With",
    };
    return std::any_of(std::begin(HARMLESS), std::end(HARMLESS),
                       [&](std::string_view h) { return txt::iequals(h, name); });
}

// Headers whose values are secrets of the run: a credential shown by an
// echoing server is masked in the output (lib::base::add_secret).
bool secret_header(std::string_view name) {
    const std::string lower = txt::lower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
    for (std::string_view word : {"token", "key", "auth", "session", "secret", "password", "sid"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// A secret as it is, and in the forms a URL or a form body carries it.
void add_secret_forms(std::string_view value) {
    base::add_secret(value);
    std::string form;
    append_quoted_plus(form, value);
    base::add_secret(form);
    base::add_secret(quote(value, ""));
}

// Values in a body whose keys are masked keys (shown()), at any depth: the
// password of a login form, a Keystone password, token_auth.
void add_body_secrets(const ordered_json& data) {
    if (data.is_array()) {
        for (const auto& item : data) add_body_secrets(item);
        return;
    }
    if (!data.is_object()) return;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const bool masked = std::any_of(keys().begin(), keys().end(), [&](const std::string& k) {
            return !k.empty() && it.key().find(k) != std::string::npos;
        });
        if (masked && (it.value().is_string() || it.value().is_number())) add_secret_forms(field_text(it.value()));
        add_body_secrets(it.value());
    }
}

// Registers what the request carries as secrets of the run: credential
// header values (and the credential behind an auth scheme's name), the
// digest and connection passwords, the password of the URL's user
// information, the values of masked query keys and masked body fields.
void add_request_secrets(std::string_view url, const http_wire::Target& target, const FetchOptions& o,
                         const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!secret_header(name)) continue;
        base::add_secret(value);
        if (const auto blank = value.find(' '); blank != std::string::npos)
            base::add_secret(txt::strip(value.substr(blank + 1)));
        if (txt::iequals(name, "Cookie"))
            for (auto cookie : txt::split(value, ";"))
                if (const auto eq = cookie.find('='); eq != std::string_view::npos)
                    base::add_secret(cookie.substr(eq + 1));
    }
    if (o.digest_auth_password) base::add_secret(*o.digest_auth_password);
    if (o.connection_auth != ConnectionAuth::None) base::add_secret(o.connection_auth_password);
    if (const auto colon = target.userinfo_text.find(':'); target.userinfo && colon != std::string::npos) {
        base::add_secret(std::string_view(target.userinfo_text).substr(colon + 1));
        base::add_secret(target.password);
        // The transport sends it as Basic authentication.
        base::add_secret(base64::encode(target.user + ":" + target.password));
    }
    for (const auto& key : keys()) {
        if (key.empty()) continue;
        for (auto at = url.find(key + "="); at != std::string_view::npos; at = url.find(key + "=", at + 1)) {
            const std::string_view value = url.substr(at + key.size() + 1);
            const std::string_view raw = value.substr(0, value.find_first_of("&#"));
            base::add_secret(raw);
            base::add_secret(http_wire::percent_decode(raw));
        }
    }
    add_body_secrets(o.data);
}

// Whether a hop carries something that must stay with its host: a
// credential header, the URL's user information or a masked query value
// (an access token), a body, or authentication the transport conducts.
bool carries_credentials(const Hop& hop, const FetchOptions& o) {
    if (hop.body) return true;
    if (o.digest_auth_user || o.connection_auth != ConnectionAuth::None) return true;
    if (hop.target.userinfo) return true;
    if (detail::mask_text(hop.target.path) != hop.target.path) return true;
    return std::any_of(hop.headers.begin(), hop.headers.end(),
                       [](const Header& h) { return !harmless_header(h.first); });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect target of an answer, unless it names none: a Location that
// is empty or blank is no redirect.
std::optional<std::string_view> redirect_location(const Exchange& answer) {
    if (!is_redirect(answer.status)) return std::nullopt;
    for (const auto& [name, value] : answer.headers)
        if (txt::iequals(name, "Location")) {
            if (txt::strip(value).empty()) return std::nullopt;
            return std::string_view(value);
        }
    return std::nullopt;
}

// The hop a redirect to `location` leads to, or the text that says why it
// is not followed:
// - only to http and https, and never from https down to http;
// - to another scheme, host or port only without a body and without
//   credentials (the redirect is refused otherwise, nothing is stripped);
// - 303 makes any request but HEAD a GET without body, 301 and 302 make a
//   POST one; 307 and 308 keep method and body.
// The target's own user information is never used: credentials the server
// chose. The same origin keeps the request's credentials, those of its
// URL's user information too.
Result<Hop> follow(const Hop& from, long status, std::string_view location, const FetchOptions& o) {
    const std::string target = http_wire::resolve(from.target.url(), location);
    const auto refused = [&](std::string_view why) {
        return fail(fmt::format(" - Redirection to url '{}' is not allowed{}", shown(target), why));
    };
    auto there = http_wire::parse_target(target);
    if (!there) return refused("");
    const http_wire::Target& here = from.target;
    if (here.scheme == "https" && there->scheme == "http") return refused(" (from https down to http)");
    const bool same_origin = here.same_origin(*there);
    if (!same_origin && carries_credentials(from, o))
        return refused(" (credentials and bodies stay with their host)");

    Hop next = from;
    next.target = std::move(*there);
    next.target.userinfo = same_origin && here.userinfo;
    next.target.userinfo_text = next.target.userinfo ? here.userinfo_text : std::string();
    next.target.user = next.target.userinfo ? here.user : std::string();
    next.target.password = next.target.userinfo ? here.password : std::string();
    const bool to_get = (status == 303 && from.method != "HEAD") ||
                        ((status == 301 || status == 302) && from.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        std::erase_if(next.headers, [](const Header& h) { return h.first == "Content-Type"; });
    }
    return ok(std::move(next));
}

// The reason a URL cannot be requested at all, in libcurl's words.
std::string unusable_url(std::string_view url) {
    const http_wire::UrlParts parts = http_wire::read_url(url);
    const std::string scheme = txt::lower(parts.scheme);
    if (scheme.empty() || scheme == "http" || scheme == "https" || !parts.well_formed) return BAD_URL;
    return fmt::format("Protocol \"{}\" not supported", txt::printable(parts.scheme));
}

// Whether the request needs libcurl: authentication rounds on one
// connection, or a proxy the own transport does not speak.
bool needs_curl(const http_wire::Target& target, const FetchOptions& o) {
    if (o.connection_auth != ConnectionAuth::None) return true;
    if (o.no_proxy) return false;
    const auto proxy = http_wire::proxy_for(target);
    return proxy && proxy->scheme != "http";
}

Result<transport::Send> choose_transport(const http_wire::Target& target, const FetchOptions& o) {
    const bool digest = o.digest_auth_user && o.digest_auth_password;
    transport::Settings settings{
        .verify = o.no_proxy || !digest ? !o.insecure : true,
        .body_limit = disk::MAX_READ_BYTES,
        .connection_auth = o.connection_auth,
        .connection_user = o.connection_auth_user,
        .connection_password = o.connection_auth_password,
    };
    if (digest) settings.digest.emplace(*o.digest_auth_user, *o.digest_auth_password);
    if (needs_curl(target, o)) return transport::curl(std::move(settings));
    return ok(transport::own(std::move(settings)));
}

// The text of an answer that went past a limit.
std::string exceeded_text(http_wire::Exceeded exceeded, std::string_view url) {
    switch (exceeded) {
        case http_wire::Exceeded::HeaderBytes:
            return fmt::format("The headers of the answer of {} are larger than {}", shown(url),
                               http_wire::HEADER_BYTES_TEXT);
        case http_wire::Exceeded::HeaderLines:
            return fmt::format("The answer of {} has more than {} header lines", shown(url),
                               http_wire::HEADER_LINES);
        default:
            return fmt::format("The answer of {} is larger than {}", shown(url), disk::MAX_READ_TEXT);
    }
}

// --- a request, with its redirects and within the run's deadline -------------

Result<ExtendedResponse> perform(std::string_view url, const FetchOptions& o) {
    const bool has_body = !is_empty_body(o.data);
    Hop hop{.method = o.method.empty() ? (has_body ? "POST" : "GET") : o.method};
    if (has_body) {
        auto encoded = encode_body(o.data, o.encoding);
        if (!encoded.ok) return fail(fmt::format("Type error \"{}\"", encoded.error));
        hop.body = std::move(encoded.value);
    } else if (hop.method == "POST") {
        hop.body = std::string();
    }
    auto headers = request_headers(o.header, has_body, o.connection_auth != ConnectionAuth::None);
    // The digest user goes into a header line as it is.
    if (!headers || (o.digest_auth_user && !http_wire::header_safe("Authorization", *o.digest_auth_user)))
        return fail(unknown_error(url));
    hop.headers = std::move(*headers);
    auto target = http_wire::parse_target(url);
    if (!target)
        return fail(url_error(unusable_url(url), url));
    hop.target = std::move(*target);
    add_request_secrets(url, hop.target, o, hop.headers);

    auto chosen = choose_transport(hop.target, o);
    if (!chosen.ok) return fail(chosen.error.empty() ? unknown_error(url) : std::move(chosen.error));
    const transport::Send& send = chosen.value;

    // The request's own time-out, or the time left of the run when that is
    // shorter: then a time-out ends the run, naming what it waited for.
    const deadline::Wait wait("the answer of " + shown(url), o.timeout > 0 ? double(o.timeout) : deadline::NO_LIMIT);
    Exchange answer;
    for (long redirects = 0;; ++redirects) {
        hop.proxy.reset();
        if (!o.no_proxy) hop.proxy = http_wire::proxy_for(hop.target);
        if (hop.proxy && hop.proxy->userinfo) add_secret_forms(hop.proxy->password);
        answer = wait.time_left_or_end() ? send(hop, wait) : Exchange{.phase = Phase::Sent, .timed_out = true};
        if (answer.timed_out && wait.run_binds()) wait.end();
        if (answer.exceeded != http_wire::Exceeded::None) return fail(exceeded_text(answer.exceeded, url));
        if (!answer.complete) {
            if (answer.phase == Phase::Connecting)
                return fail(url_error(txt::printable(detail::mask_text(answer.failure)), url));
            // An error status whose body then failed: the status says more.
            if (answer.phase == Phase::Answered && !(answer.status >= 200 && answer.status <= 299))
                return fail(http_error(answer.status, answer.reason, url));
            return fail(unknown_error(url));
        }
        const auto location = redirect_location(answer);
        if (!location) break;
        const std::string reason = answer.reason.empty() ? std::string(standard_reason(answer.status)) : answer.reason;
        if (redirects == MAX_REDIRECTS)
            return fail(http_error(answer.status,
                                   fmt::format("{} - Redirected more than {} times", reason, MAX_REDIRECTS), url));
        auto next = follow(hop, answer.status, *location, o);
        if (!next.ok) return fail(http_error(answer.status, reason + next.error, url));
        hop = std::move(next.value);
    }

    const long status = answer.status;
    if (!(status >= 200 && status <= 299) &&
        std::find(o.read_status.begin(), o.read_status.end(), status) == o.read_status.end())
        return fail(http_error(status, answer.reason, url));

    ExtendedResponse result;
    result.status_code = status;
    result.response_header.items = std::move(answer.headers);
    const std::string* content_type = result.response_header.find("Content-Type");
    if (content_type) result.charset = charset_of(*content_type);
    if (o.to_text) {
        const std::string charset = result.charset.empty() ? std::string("utf-8") : result.charset;
        // The text is counted before it is built: an answer in one byte per
        // character may take twice its bytes in UTF-8.
        const auto size = txt::decoded_size(answer.body, charset);
        if (!size) return fail(unknown_error(url));
        if (*size > disk::MAX_READ_BYTES)
            return fail(fmt::format("{} takes more than {} MiB to decode", answer_source(url),
                                    disk::MAX_READ_BYTES >> 20));
        auto text = txt::decode(std::move(answer.body), charset);
        if (!text) return fail(unknown_error(url));
        result.response = std::move(*text);
    } else {
        result.response = std::move(answer.body);
    }
    return ok(std::move(result));
}

constexpr const char* NO_JSON = "ValueError: No JSON object could be decoded";

Result<ordered_json> decoded(std::optional<ordered_json> value) {
    if (!value) return fail(NO_JSON);
    return ok(std::move(*value));
}

}  // namespace

Header bearer(std::string_view token) { return {"Authorization", fmt::format("Bearer {}", token)}; }

Header api_key(std::string_view key, std::string_view name) { return {std::string(name), std::string(key)}; }

Result<std::string> source_protocol(std::string_view url, std::initializer_list<std::string_view> protocols) {
    const auto at = url.find("://");
    const std::string_view written = http_wire::read_url(url).scheme;
    if (at == std::string_view::npos || url.find("://", at + 3) != std::string_view::npos || written.empty())
        return fail(fmt::format("Could not parse the protocol of the url \"{}\".", shown(url)));
    std::string protocol = txt::lower(written);
    if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end())
        return fail(fmt::format("The protocol \"{}\" is not supported.", txt::printable(written)));
    return ok(std::move(protocol));
}

Result<ordered_json> decode_json(std::string_view text) { return decoded(jsonpath::parse(text)); }

Result<ordered_json> decode_json(std::string&& text) { return decoded(jsonpath::parse(std::move(text))); }

Result<ordered_json> decode_json(const char* text) { return decode_json(std::string_view(text)); }

namespace {
template <class Text>
Result<ordered_json> decode_answer(Text&& text, std::string_view url) {
    try {
        return decoded(jsonpath::parse(std::forward<Text>(text), answer_source(url)));
    } catch (const jsonpath::TooLarge& e) {
        return fail(e.what());
    }
}
}  // namespace

Result<ordered_json> decode_json(std::string_view text, std::string_view url) { return decode_answer(text, url); }

Result<ordered_json> decode_json(std::string&& text, std::string_view url) {
    return decode_answer(std::move(text), url);
}

std::string answer_source(std::string_view url) { return "The answer of " + shown(url); }

const std::string* ResponseHeader::find(std::string_view name) const {
    for (const auto& [n, v] : items)
        if (txt::iequals(n, name)) return &v;
    return nullptr;
}

std::string ResponseHeader::get(std::string_view name, std::string_view fallback) const {
    const std::string* value = find(name);
    return value ? *value : std::string(fallback);
}

Result<Done> load(const char* library) { return transport::load_curl(library); }

Result<ExtendedResponse> fetch_extended(std::string_view url, const FetchOptions& options) {
    return perform(url, options);
}

Result<std::string> fetch(std::string_view url, const FetchOptions& options) {
    auto r = perform(url, options);
    if (!r.ok) return fail(std::move(r.error));
    return ok(std::move(r.value.response));
}

Result<ordered_json> fetch_json(std::string_view url, const FetchOptions& options) {
    FetchOptions as_text = options;
    as_text.to_text = true;
    auto body = fetch(url, as_text);
    if (!body.ok) return fail(std::move(body.error));
    return decode_json(std::move(body.value), url);
}

std::string quote(std::string_view text, std::string_view safe) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c) || safe.find(char(c)) != std::string_view::npos)
            out += char(c);
        else
            append_escaped(out, c);
    }
    return out;
}

std::string setting(const char* env_name, std::string_view built_in) {
    const char* value = std::getenv(env_name);
    std::string out = value && *value ? std::string(value) : std::string(built_in);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

const std::vector<std::string>& masked_keys() { return keys(); }

void add_masked_key(std::string key) {
    for (const auto& k : keys())
        if (k == key) return;
    keys().push_back(std::move(key));
}

namespace {

// A stretch of a text that masking replaces by eight asterisks.
struct Span {
    std::size_t begin;
    std::size_t end;
};

// The password of a URL's user information: after the user's ":" up to
// the "@" (none without a ":"), as read_url_to_mask finds it; or the port
// and all that follows it where that may be a password.
void add_password(std::vector<Span>& spans, std::string_view text, const http_wire::UrlParts& parts) {
    if (parts.ambiguous) {
        const std::size_t begin = static_cast<std::size_t>(parts.ambiguous->data() - text.data());
        spans.push_back({begin, begin + parts.ambiguous->size()});
        return;
    }
    if (!parts.userinfo) return;
    const auto colon = parts.userinfo->find(':');
    if (colon == std::string_view::npos) return;
    const std::size_t begin = static_cast<std::size_t>(parts.userinfo->data() - text.data()) + colon + 1;
    spans.push_back({begin, begin + parts.userinfo->size() - colon - 1});
}

// The passwords of the URLs in `text` (see http_wire::for_each_url) from
// `from` on.
void add_embedded_passwords(std::vector<Span>& spans, std::string_view text, std::size_t from) {
    http_wire::for_each_url(text.substr(from),
                            [&](std::size_t, const http_wire::UrlParts& parts) { add_password(spans, text, parts); });
}

// The value of every masked query key: from its "=" up to the next "&" or
// the end.
void add_key_values(std::vector<Span>& spans, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string* hit = nullptr;
        for (const auto& key : keys())
            if (!key.empty() && text.substr(i).starts_with(key) && text.size() > i + key.size() &&
                text[i + key.size()] == '=') {
                hit = &key;
                break;
            }
        if (!hit) {
            ++i;
            continue;
        }
        const std::size_t value = i + hit->size();
        i = std::min(text.find('&', value), text.size());
        spans.push_back({value, i});
    }
}

// The text with each span (overlapping ones as one) replaced.
std::string masked(std::string_view text, std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::size_t begin = spans[i].begin;
        std::size_t end = spans[i].end;
        for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
        out.append(text.substr(at, begin - at));
        out += "********";
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

std::string shown(std::string_view url) {
    const http_wire::UrlParts parts = http_wire::read_url_to_mask(url);
    std::vector<Span> spans;
    add_password(spans, url, parts);
    add_embedded_passwords(spans, url, url.size() - parts.rest.size());
    add_key_values(spans, url);
    return txt::printable(masked(url, std::move(spans)), std::string::npos);
}

namespace detail {

std::string mask_text(std::string_view text) {
    std::vector<Span> spans;
    add_embedded_passwords(spans, text, 0);
    add_key_values(spans, text);
    return masked(text, std::move(spans));
}

}  // namespace detail

std::string origin(std::string_view scheme, std::string_view host, std::string_view port) {
    const bool bare_ipv6 = !host.starts_with('[') && std::count(host.begin(), host.end(), ':') > 1;
    std::string out = fmt::format("{}://{}{}{}", scheme, bare_ipv6 ? "[" : "", host, bare_ipv6 ? "]" : "");
    if (!port.empty()) out += fmt::format(":{}", port);
    return out;
}

bool is_web(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, scheme_end);
    return txt::iequals(scheme, "http") || txt::iequals(scheme, "https");
}

Result<Done> check_scheme(std::string_view url) {
    if (is_web(url)) return ok();
    return fail(SCHEME_ERROR);
}

std::string url_error(std::string_view reason, std::string_view url) {
    return fmt::format("URL error \"{}\" for {}", reason, shown(url));
}

std::pair<std::string, std::string> basic_auth(std::string_view user, std::string_view password) {
    base::add_secret(password);
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    return {"Authorization", "Basic " + base64::encode(credentials)};
}

}  // namespace lib::url
