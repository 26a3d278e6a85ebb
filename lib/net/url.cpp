#include "lib/net/url.hpp"
#include "lib/core/numbers.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/dynamic_library.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/net.hpp"
#include "lib/net/tls.hpp"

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

// Where a hop stands when it fails: a failure while connecting means the
// request was never sent.
enum class Phase { Connecting, Sent, Answered };

// One request as it goes out: the first one, or one a redirect leads to.
struct Hop {
    std::string url;
    std::string method;                // "GET", "POST", "HEAD", "PUT", ...
    std::optional<std::string> body;   // sent when set (an explicit POST may send "")
    Headers headers;                   // the lines as they go out, fixed ones included
};

// What the transport reports of one hop.
struct Exchange {
    Phase phase = Phase::Connecting;
    bool complete = false;   // the whole answer arrived
    bool timed_out = false;  // the hop's time ran out
    bool too_large = false;  // the body or the headers went past disk::MAX_READ_BYTES
    std::string failure;     // the transport's reason when not complete
    long status = 0;         // of the final answer; 0 before one came
    std::string reason;
    ResponseHeader header;
    std::string body;
    // A redirect's target as an absolute URL (empty when the answer names
    // none, or one the transport cannot resolve).
    std::string location;
};

// Sends one hop with at most `seconds` for it (0: no limit). The hops of
// one request go through one Send, which may keep its connection and its
// authentication rounds between them.
using Send = std::function<Exchange(const Hop& hop, double seconds)>;

std::string unknown_error(std::string_view url) {
    return fmt::format("Unknown error while fetching {}, maybe timeout or error on webserver", mask(url));
}

// The reason phrase is the server's text.
std::string http_error(long code, std::string_view reason, std::string_view url) {
    std::string status = std::to_string(code);
    if (reason.empty()) reason = standard_reason(code);
    if (!reason.empty()) status += fmt::format(" {}", txt::printable(reason));
    return fmt::format("HTTP error \"{}\" while fetching {}", mask(status), mask(url));
}

// The outgoing header lines: the caller's names in title case, the fixed
// headers replacing caller values of the same names. None when a caller
// header would break the request apart (a line break, a colon in the name).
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
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return std::nullopt;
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

// The parts of a URL that decide where a request goes.
struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 in brackets
    long port = 0;       // the scheme's default when none is given
    bool userinfo = false;
};

// The authority of an absolute URL: the text between "://" and the path.
std::string_view authority_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<Origin> origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    Origin o;
    o.scheme = txt::lower(url.substr(0, scheme_end));
    std::string_view authority = authority_of(url);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        o.userinfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        o.host = txt::lower(authority.substr(0, close + 1));
        if (authority.size() > close + 1) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        o.host = txt::lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (o.host.empty()) return std::nullopt;
    if (!port.empty()) {
        auto number = base::to_integer<long>(port);
        if (!number || *number < 0 || *number > 65535) return std::nullopt;
        o.port = *number;
    } else {
        o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
    }
    return o;
}

// The password of a URL's user information ("https://user:pw@host/"), or none.
std::optional<std::string_view> userinfo_password(std::string_view url) {
    const std::string_view authority = authority_of(url);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return userinfo.substr(colon + 1);
}

// Values in a body whose keys are masked keys (mask()), at any depth: the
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
void add_request_secrets(std::string_view url, const FetchOptions& o, const Headers& headers) {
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
    if (auto password = userinfo_password(url)) {
        const std::string decoded = http_wire::percent_decode(*password, false);
        base::add_secret(*password);
        base::add_secret(decoded);
        // The transport sends it as Basic authentication.
        const std::string_view authority = authority_of(url);
        const std::string_view user = authority.substr(0, authority.find(':'));
        base::add_secret(base64::encode(http_wire::percent_decode(user, false) + ":" + decoded));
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
    if (auto origin = origin_of(hop.url); origin && origin->userinfo) return true;
    if (mask(hop.url) != hop.url) return true;
    return std::any_of(hop.headers.begin(), hop.headers.end(),
                       [](const Header& h) { return !harmless_header(h.first); });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The hop a redirect leads to, or the text that says why it is not followed:
// - only to http and https, and never from https down to http;
// - to another scheme, host or port only without a body and without
//   credentials (the redirect is refused otherwise, nothing is stripped);
// - 303 makes any request but HEAD a GET without body, 301 and 302 make a
//   POST one; 307 and 308 keep method and body.
// The same origin keeps the credentials, also those of the URL's user
// information when the target names none.
Result<Hop> follow(const Hop& from, const Exchange& answer, const FetchOptions& o) {
    const std::string target = answer.location.empty() ? answer.header.get("Location") : answer.location;
    const auto refused = [&](std::string_view why) {
        return fail(fmt::format(" - Redirection to url '{}' is not allowed{}", txt::printable(mask(target)), why));
    };
    const auto here = origin_of(from.url);
    const auto there = origin_of(target);
    if (!here || !there || (there->scheme != "http" && there->scheme != "https")) return refused("");
    if (here->scheme == "https" && there->scheme == "http") return refused(" (from https down to http)");
    const bool same_origin = here->scheme == there->scheme && here->host == there->host && here->port == there->port;
    if (!same_origin && carries_credentials(from, o))
        return refused(" (credentials and bodies stay with their host)");

    Hop next = from;
    next.url = target;
    if (same_origin && here->userinfo && !there->userinfo) {
        const std::string_view authority = authority_of(from.url);
        next.url.insert(next.url.find("://") + 3, authority.substr(0, authority.rfind('@') + 1));
    }
    const bool to_get = (answer.status == 303 && from.method != "HEAD") ||
                        ((answer.status == 301 || answer.status == 302) && from.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        std::erase_if(next.headers, [](const Header& h) { return h.first == "Content-Type"; });
    }
    return ok(std::move(next));
}

// --- the transport: libcurl, loaded on the first request ----------------------

// The libcurl functions this module calls (without their "curl_" prefix),
// looked up with dlsym: runs that send no request never map libcurl and the
// dozens of libraries it needs.
#define QMP_CURL_FUNCTIONS(X) \
    X(easy_init)              \
    X(easy_cleanup)           \
    X(easy_reset)             \
    X(easy_setopt)            \
    X(easy_perform)           \
    X(easy_getinfo)           \
    X(easy_strerror)          \
    X(slist_append)           \
    X(slist_free_all)

struct Api {
#define QMP_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    QMP_CURL_FUNCTIONS(QMP_CURL_POINTER)
#undef QMP_CURL_POINTER
};

// Fills `api` from the library: an empty text, or the failure text.
std::string open_library(const char* library, Api& api) {
    dynamic_library::Opened opened(library, "HTTP client");
#define QMP_CURL_LOOKUP(name) opened.get(api.name, "curl_" #name);
    QMP_CURL_FUNCTIONS(QMP_CURL_LOOKUP)
#undef QMP_CURL_LOOKUP
    return opened.error();
}

// The library's functions, loaded on the first call for that library name.
Result<const Api*> load_api(const char* library) { return dynamic_library::load<Api>(library, open_library); }

// The libcurl of the request in progress (set by curl_transport()).
const Api* curl = nullptr;

// Sets one option of a handle. libcurl reads the value as a long, a pointer
// or a curl_off_t by the option, so an int (1 instead of 1L) must not get
// through.
template <class T>
void setopt(CURL* handle, CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
    curl->easy_setopt(handle, option, value);
}

int on_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<Exchange*>(user)->phase = Phase::Connecting;
    return CURL_SOCKOPT_OK;
}

int on_sending(void* user, char*, char*, int, int) {
    static_cast<Exchange*>(user)->phase = Phase::Sent;
    return CURL_PREREQFUNC_OK;
}

// The bytes of header lines of the answer in progress.
struct Received {
    Exchange* exchange;
    std::size_t header_bytes = 0;
};

// Each status line starts a new answer (the digest round, a 100 Continue):
// only the final answer's headers and body are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    Exchange* t = r->exchange;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    r->header_bytes += line.size();
    if (r->header_bytes > disk::MAX_READ_BYTES) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    if (line.starts_with("HTTP/")) {
        t->header.items.clear();
        r->header_bytes = line.size();
        t->body.clear();
        t->status = 0;
        t->reason.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            t->status = base::to_integer<long>(code).value_or(0);
            if (sp2 != std::string_view::npos) t->reason = txt::strip(rest.substr(sp2 + 1));
        }
        if (t->status >= 200) t->phase = Phase::Answered;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!t->header.items.empty()) {
            auto& value = t->header.items.back().second;
            value += ' ';
            value += txt::strip(line);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->header.items.emplace_back(std::string(txt::strip(line.substr(0, colon))),
                                     std::string(txt::strip(line.substr(colon + 1))));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Received*>(user)->exchange;
    if (t->body.size() + size * count > disk::MAX_READ_BYTES) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    t->body.append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

// The time of a hop in milliseconds, fractions kept; 0 is no limit for
// libcurl, so a hop with time always gets at least 1 ms.
long milliseconds(double seconds) {
    if (!(seconds > 0)) return 0L;
    return long(std::clamp(std::ceil(seconds * 1000), 1.0, 86400.0 * 365 * 1000));
}

// One hop through libcurl on the request's handle.
Exchange curl_exchange(CURL* h, const Hop& hop, const FetchOptions& o, double seconds) {
    Exchange x;
    curl->easy_reset(h);

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_line = [&list](const std::string& line) {
        curl_slist* grown = curl->slist_append(list.get(), line.c_str());
        if (grown) {
            (void)list.release();
            list.reset(grown);
        }
        return grown != nullptr;
    };
    bool lines_ok = true;
    bool caller_expect = false;
    for (const auto& [name, value] : hop.headers) {
        // "Name;" sends an empty header; "Name:" would remove it.
        lines_ok = lines_ok && add_line(value.empty() ? name + ";" : name + ": " + value);
        caller_expect = caller_expect || name == "Expect";
    }
    // No "Expect: 100-continue" dance for larger bodies: many servers and
    // appliances answer it badly.
    if (!caller_expect) lines_ok = lines_ok && add_line("Expect:");
    if (!lines_ok) {
        x.phase = Phase::Sent;
        return x;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    Received received{&x};
    setopt(h, CURLOPT_URL, hop.url.c_str());
    setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    setopt(h, CURLOPT_HTTPHEADER, list.get());
    setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    setopt(h, CURLOPT_HEADERDATA, &received);
    setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    setopt(h, CURLOPT_WRITEDATA, &received);
    setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    setopt(h, CURLOPT_SOCKOPTDATA, &x);
    setopt(h, CURLOPT_PREREQFUNCTION, on_sending);
    setopt(h, CURLOPT_PREREQDATA, &x);
    const long ms = milliseconds(seconds);
    setopt(h, CURLOPT_TIMEOUT_MS, ms);
    setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);

    if (hop.method == "HEAD") {
        setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.body) {
        setopt(h, CURLOPT_POSTFIELDS, hop.body->c_str());
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body->size()));
        if (hop.method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method != "GET") {
        setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    if (o.digest_auth_user && o.digest_auth_password) {
        setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
        setopt(h, CURLOPT_USERNAME, o.digest_auth_user->c_str());
        setopt(h, CURLOPT_PASSWORD, o.digest_auth_password->c_str());
    }
    if (o.connection_auth != ConnectionAuth::None) {
        setopt(h, CURLOPT_HTTPAUTH, long(o.connection_auth == ConnectionAuth::Ntlm ? CURLAUTH_NTLM : CURLAUTH_NEGOTIATE));
        setopt(h, CURLOPT_USERNAME, o.connection_auth_user.c_str());
        setopt(h, CURLOPT_PASSWORD, o.connection_auth_password.c_str());
    }
    bool verify = true;
    if (o.no_proxy) {
        setopt(h, CURLOPT_NOPROXY, "*");
        verify = !o.insecure;
    } else if (!o.digest_auth_user) {
        verify = !o.insecure;
    }
    setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);

    const CURLcode rc = curl->easy_perform(h);
    if (rc == CURLE_OK) {
        x.complete = true;
        curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
        char* location = nullptr;
        if (curl->easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) x.location = location;
        return x;
    }
    x.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    x.failure = error_buffer[0] ? error_buffer : curl->easy_strerror(rc);
    // Never sent: name resolution, a bad URL or scheme.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_URL_MALFORMAT ||
        rc == CURLE_UNSUPPORTED_PROTOCOL)
        x.phase = Phase::Connecting;
    return x;
}

// The transport of one request: a libcurl handle for all its hops.
Result<Send> curl_transport(std::string_view url, const FetchOptions& o) {
    auto loaded = load_api(LIBRARY);
    if (!loaded.ok) return fail(std::move(loaded.error));
    curl = loaded.value;
    std::shared_ptr<CURL> handle(curl->easy_init(), CurlDeleter{});
    if (!handle) return fail(unknown_error(url));
    return ok(Send([handle, o](const Hop& hop, double seconds) {
        return curl_exchange(handle.get(), hop, o, seconds);
    }));
}

// --- the transport of the client's own: HTTP/1.1 on a socket ------------------
//
// Plain http needs no library; https and digest hashes load the system's
// OpenSSL (lib::tls) on first use. What it does not speak goes to libcurl,
// loaded then: NTLM and Negotiate, and proxies other than http:// ones
// (socks, https).

// A connection to a server or proxy: the socket, and TLS on it once there.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        tls_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    // The socket connected to host:port (names resolved, every address
    // tried in turn); the failure in libcurl's words.
    bool dial(const std::string& host, long port, double until, bool proxy, Exchange& x) {
        const double start = tls::monotonic_seconds();
        const net::Resolution resolved = net::resolve(host, int(port), AF_UNSPEC, until - start);
        if (resolved.timed_out) {
            x.timed_out = true;
            x.failure = fmt::format("Resolving timed out after {} milliseconds",
                                    long((tls::monotonic_seconds() - start) * 1000));
            return false;
        }
        if (!resolved.addresses) {
            x.failure = fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", host);
            return false;
        }
        const addrinfo* found = resolved.addresses.get();
        int error = 0;
        for (const addrinfo* a = found; a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                error = errno;
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                if (!tls::wait_for(fd, POLLOUT, until)) {
                    ::close(fd);
                    x.timed_out = true;
                    x.failure = fmt::format("Connection timed out after {} milliseconds",
                                            long((tls::monotonic_seconds() - start) * 1000));
                    return false;
                }
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                    const int one = 1;
                    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    fd_ = fd;
                    return true;
                }
            } else {
                error = errno;
            }
            ::close(fd);
        }
        x.failure = fmt::format("Failed to connect to {} port {} after {} ms: {}", host, port,
                                long((tls::monotonic_seconds() - start) * 1000),
                                error ? std::strerror(error) : "Couldn't connect to server");
        return false;
    }

    bool secure(std::string_view host, long port, bool verify, double until, Exchange& x) {
        auto shaken = tls::connect(fd_, host, port, verify, until);
        if (!shaken.session) {
            x.failure = std::move(shaken.failure);
            x.timed_out = shaken.timed_out;
            return false;
        }
        tls_ = std::move(shaken.session);
        return true;
    }

    tls::Io write(std::string_view data, double until) {
        if (tls_) return tls_->write(data, until);
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(std::size_t(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!tls::wait_for(fd_, POLLOUT, until)) return tls::Io::TimedOut;
            } else {
                return tls::Io::Failed;
            }
        }
        return tls::Io::Done;
    }

    tls::Io read(char* buffer, std::size_t size, std::size_t& got, double until) {
        if (tls_) return tls_->read(buffer, size, got, until);
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0) {
                got = std::size_t(n);
                return tls::Io::Done;
            }
            if (n == 0) return tls::Io::Closed;
            if (errno != EAGAIN && errno != EINTR) return tls::Io::Failed;
            if (!tls::wait_for(fd_, POLLIN, until)) return tls::Io::TimedOut;
        }
    }

    // Reads an answer into `parser` until it is complete: Done, or why not.
    tls::Io answer(http_wire::Parser& parser, double until) {
        char buffer[16384];
        while (!parser.complete()) {
            std::size_t got = 0;
            const tls::Io io = read(buffer, sizeof buffer, got, until);
            if (io == tls::Io::Closed) return parser.finish() ? tls::Io::Done : tls::Io::Closed;
            if (io != tls::Io::Done) return io;
            if (!parser.feed(std::string_view(buffer, got))) return tls::Io::Failed;
        }
        return tls::Io::Done;
    }

private:
    int fd_ = -1;
    std::optional<tls::Session> tls_;
};

std::string basic_credentials(std::string_view user, std::string_view password) {
    return "Basic " + base64::encode(std::string(user) + ":" + std::string(password));
}

// A client nonce for digest authentication.
std::string client_nonce() {
    unsigned char bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(bytes, &now, std::min(sizeof now, sizeof bytes));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// The request's bytes: request line, Host, the credentials of the URL, the
// proxy and the digest round, the hop's headers, the body.
std::string request_text(const Hop& hop, const http_wire::Target& t, const std::optional<http_wire::Proxy>& proxy,
                         const std::optional<std::string>& authorization) {
    const bool absolute_form = proxy && t.scheme == "http";
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", hop.method,
                                  absolute_form ? t.scheme + "://" + t.authority() + t.path : t.path, t.authority());
    bool caller_auth = false, caller_accept = false, typed = false;
    for (const auto& [name, value] : hop.headers) {
        caller_auth = caller_auth || name == "Authorization";
        caller_accept = caller_accept || name == "Accept";
        typed = typed || name == "Content-Type";
    }
    if (authorization)
        out += fmt::format("Authorization: {}\r\n", *authorization);
    else if (t.userinfo && !caller_auth)
        out += fmt::format("Authorization: {}\r\n", basic_credentials(t.user, t.password));
    if (absolute_form && proxy->userinfo)
        out += fmt::format("Proxy-Authorization: {}\r\n", basic_credentials(proxy->user, proxy->password));
    for (const auto& [name, value] : hop.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (!caller_accept) out += "Accept: */*\r\n";
    // A POST without a body says what it would have been, as browsers do.
    if (hop.body && !typed) out += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (hop.body) out += fmt::format("Content-Length: {}\r\n", hop.body->size());
    out += "\r\n";
    if (hop.body) out += *hop.body;
    return out;
}

// The tunnel through an http proxy to an https server (CONNECT).
bool tunnel(Connection& c, const http_wire::Target& t, const http_wire::Proxy& proxy, double until, Exchange& x) {
    const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                                  std::to_string(t.port);
    std::string text = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", authority, USER_AGENT);
    if (proxy.userinfo)
        text += fmt::format("Proxy-Authorization: {}\r\n", basic_credentials(proxy.user, proxy.password));
    text += "\r\n";
    http_wire::Parser parser(true, disk::MAX_READ_BYTES);
    const tls::Io sent = c.write(text, until);
    const tls::Io io = sent == tls::Io::Done ? c.answer(parser, until) : sent;
    if (io == tls::Io::Done && parser.status() >= 200 && parser.status() <= 299) return true;
    x.timed_out = io == tls::Io::TimedOut;
    x.failure = io == tls::Io::Done ? fmt::format("CONNECT tunnel failed, response {}", parser.status())
                                    : std::string("Proxy CONNECT aborted");
    return false;
}

// One exchange of a hop, without authentication rounds.
Exchange own_round(const Hop& hop, const http_wire::Target& t, const std::optional<http_wire::Proxy>& proxy,
                   bool verify, const std::optional<std::string>& authorization, double until) {
    Exchange x;
    Connection c;
    if (proxy) {
        if (proxy->host.empty()) {
            x.failure = "Couldn't resolve proxy name";
            return x;
        }
        if (proxy->scheme != "http") {
            // Only the first hop of a request may take libcurl's route.
            x.failure = fmt::format("Unsupported proxy scheme for '{}'", proxy->host);
            return x;
        }
        if (!c.dial(proxy->host, proxy->port, until, true, x)) return x;
        if (t.scheme == "https" && !tunnel(c, t, *proxy, until, x)) return x;
    } else if (!c.dial(t.host, t.port, until, false, x)) {
        return x;
    }
    if (t.scheme == "https" && !c.secure(t.host, t.port, verify, until, x)) return x;

    x.phase = Phase::Sent;
    http_wire::Parser parser(hop.method == "HEAD", disk::MAX_READ_BYTES);
    tls::Io io = c.write(request_text(hop, t, proxy, authorization), until);
    // A server may answer and close before it has read the whole body.
    if (io == tls::Io::Done || io == tls::Io::Failed) io = c.answer(parser, until);
    if (parser.answered()) {
        x.phase = Phase::Answered;
        x.status = parser.status();
        x.reason = parser.reason();
    }
    x.too_large = parser.too_large();
    x.timed_out = io == tls::Io::TimedOut;
    if (io != tls::Io::Done) {
        x.failure = x.timed_out ? "Operation timed out" : "Recv failure";
        return x;
    }
    x.complete = true;
    x.header.items = parser.headers();
    x.body = std::move(parser.body());
    if (const std::string* location = x.header.find("Location"); location && is_redirect(x.status))
        x.location = http_wire::resolve(hop.url, *location);
    return x;
}

// One hop: the round, and with digest credentials a second one that answers
// the server's challenge.
Exchange own_exchange(const Hop& hop, const FetchOptions& o, double seconds) {
    const double until = seconds > 0 ? tls::monotonic_seconds() + seconds : std::numeric_limits<double>::infinity();
    auto t = http_wire::parse_target(hop.url);
    if (!t) {
        Exchange x;
        const auto scheme_end = hop.url.find("://");
        x.failure = scheme_end != std::string::npos && !http_wire::parse_target("http" + hop.url.substr(scheme_end))
                        ? "URL using bad/illegal format or missing URL"
                        : fmt::format("Protocol \"{}\" not supported", hop.url.substr(0, scheme_end));
        return x;
    }
    std::optional<http_wire::Proxy> proxy;
    if (!o.no_proxy) proxy = http_wire::proxy_for(*t);
    if (proxy && proxy->userinfo) add_secret_forms(proxy->password);
    const bool digest = o.digest_auth_user && o.digest_auth_password;
    const bool verify = o.no_proxy || !digest ? !o.insecure : true;
    Exchange x = own_round(hop, *t, proxy, verify, std::nullopt, until);
    if (!digest || !x.complete || x.status != 401) return x;
    std::optional<http_wire::Challenge> challenge;
    for (const auto& [name, value] : x.header.items)
        if (!challenge && txt::iequals(name, "WWW-Authenticate")) challenge = http_wire::digest_challenge(value);
    if (!challenge) return x;
    auto authorization = http_wire::digest_authorization(*challenge, *o.digest_auth_user, *o.digest_auth_password,
                                                         hop.method, t->path, client_nonce(), tls::hex_digest);
    if (!authorization) return x;
    return own_round(hop, *t, proxy, verify, authorization, until);
}

// Whether the request needs libcurl: authentication rounds on one
// connection, or a proxy the own transport does not speak.
bool needs_curl(std::string_view url, const FetchOptions& o) {
    if (o.connection_auth != ConnectionAuth::None) return true;
    if (o.no_proxy) return false;
    const auto t = http_wire::parse_target(url);
    if (!t) return false;
    const auto proxy = http_wire::proxy_for(*t);
    return proxy && proxy->scheme != "http";
}

Result<Send> transport(std::string_view url, const FetchOptions& o) {
    if (needs_curl(url, o)) return curl_transport(url, o);
    return ok(Send([o](const Hop& hop, double seconds) { return own_exchange(hop, o, seconds); }));
}

// --- a request, with its redirects and within the run's deadline -------------

Result<ExtendedResponse> perform(std::string_view url, const FetchOptions& o) {
    const bool has_body = !is_empty_body(o.data);
    Hop hop{.url = std::string(url), .method = o.method.empty() ? (has_body ? "POST" : "GET") : o.method};
    if (has_body) {
        auto encoded = encode_body(o.data, o.encoding);
        if (!encoded.ok) return fail(fmt::format("Type error \"{}\"", encoded.error));
        hop.body = std::move(encoded.value);
    } else if (hop.method == "POST") {
        hop.body = std::string();
    }
    auto headers = request_headers(o.header, has_body, o.connection_auth != ConnectionAuth::None);
    if (!headers) return fail(unknown_error(url));
    hop.headers = std::move(*headers);
    add_request_secrets(url, o, hop.headers);

    auto chosen = transport(url, o);
    if (!chosen.ok) return fail(std::move(chosen.error));
    const Send& send = chosen.value;

    // The request's own time-out, or the time left of the run when that is
    // shorter: then a time-out ends the run, naming what it waited for.
    const double own = o.timeout > 0 ? double(o.timeout) : std::numeric_limits<double>::infinity();
    const double budget = deadline::bound(o.timeout > 0 ? double(o.timeout) : 0.0);
    const bool run_binds = budget < own;
    const double until = tls::monotonic_seconds() + budget;
    const std::string waiting_for = "the answer of " + mask(url);
    deadline::Waiting waiting(waiting_for);

    Exchange answer;
    for (long redirects = 0;; ++redirects) {
        const double seconds = std::isinf(budget) ? 0.0 : until - tls::monotonic_seconds();
        if (std::isinf(budget) || seconds > 0) {
            answer = send(hop, seconds);
        } else {
            answer = Exchange{.phase = Phase::Sent, .timed_out = true};
        }
        if (answer.timed_out && run_binds) deadline::end(waiting_for);
        if (answer.too_large)
            return fail(fmt::format("The answer of {} is larger than {}", mask(url), disk::MAX_READ_TEXT));
        if (!answer.complete) {
            if (answer.phase == Phase::Connecting)
                return fail(fmt::format("URL error \"{}\" for {}", mask(answer.failure), mask(url)));
            // An error status whose body then failed: the status says more.
            if (answer.phase == Phase::Answered && !(answer.status >= 200 && answer.status <= 299))
                return fail(http_error(answer.status, answer.reason, url));
            return fail(unknown_error(url));
        }
        if (!is_redirect(answer.status) || (answer.location.empty() && !answer.header.find("Location"))) break;
        const std::string reason = answer.reason.empty() ? std::string(standard_reason(answer.status)) : answer.reason;
        if (redirects == MAX_REDIRECTS)
            return fail(http_error(answer.status,
                                   fmt::format("{} - Redirected more than {} times", reason, MAX_REDIRECTS), url));
        auto next = follow(hop, answer, o);
        if (!next.ok) return fail(http_error(answer.status, reason + next.error, url));
        hop = std::move(next.value);
    }

    const long status = answer.status;
    if (!(status >= 200 && status <= 299) &&
        std::find(o.read_status.begin(), o.read_status.end(), status) == o.read_status.end())
        return fail(http_error(status, answer.reason, url));

    ExtendedResponse result;
    result.status_code = status;
    if (o.to_text) {
        const std::string* content_type = answer.header.find("Content-Type");
        std::string charset = content_type ? charset_of(*content_type) : std::string();
        auto text = txt::decode(answer.body, charset.empty() ? "utf-8" : charset);
        if (!text) return fail(unknown_error(url));
        result.response = std::move(*text);
    } else {
        result.response = std::move(answer.body);
    }
    result.response_header = std::move(answer.header);
    return ok(std::move(result));
}

constexpr const char* NO_JSON = "ValueError: No JSON object could be decoded";

}  // namespace

Header bearer(std::string_view token) { return {"Authorization", fmt::format("Bearer {}", token)}; }

Header api_key(std::string_view key, std::string_view name) { return {std::string(name), std::string(key)}; }

Result<std::string> source_protocol(std::string_view url) {
    const auto at = url.find("://");
    if (at == std::string_view::npos || url.find("://", at + 3) != std::string_view::npos)
        return fail(fmt::format("Could not parse the protocol of the url \"{}\".", mask(url)));
    std::string protocol(url.substr(0, at));
    if (protocol != "http" && protocol != "https" && protocol != "smb")
        return fail(fmt::format("The protocol \"{}\" is not supported.", txt::printable(protocol)));
    return ok(std::move(protocol));
}

Result<ordered_json> decode_json(std::string_view text) {
    auto value = jsonpath::parse(text);
    if (!value) return fail(NO_JSON);
    return ok(std::move(*value));
}

Result<ordered_json> fetch_json_or_canned(std::string_view url, const FetchOptions& options,
                                          const std::optional<std::vector<std::string>>& canned) {
    if (canned) return decode_json(canned::output(*canned).out);
    return fetch_json(url, options);
}

const std::string* ResponseHeader::find(std::string_view name) const {
    for (const auto& [n, v] : items)
        if (txt::iequals(n, name)) return &v;
    return nullptr;
}

std::string ResponseHeader::get(std::string_view name, std::string_view fallback) const {
    const std::string* value = find(name);
    return value ? *value : std::string(fallback);
}

Result<Done> load(const char* library) {
    auto api = load_api(library);
    if (!api.ok) return fail(std::move(api.error));
    return ok();
}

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
    return decode_json(body.value);
}

Result<ExtendedResponse> fetch_json_extended(std::string_view url, const FetchOptions& options) {
    FetchOptions as_text = options;
    as_text.to_text = true;
    auto r = perform(url, as_text);
    if (!r.ok) return r;
    auto json = decode_json(r.value.response);
    if (!json.ok) return fail(std::move(json.error));
    r.value.response_json = std::move(json.value);
    return r;
}

Result<ordered_json> get_latest_version_from_github(std::string_view owner, std::string_view repository,
                                                    std::string_view key) {
    auto answer = fetch_json(fmt::format("{}/repos/{}/{}/releases/latest", github_api_url(), owner, repository));
    if (!answer.ok) return answer;
    if (!jsonpath::truthy(answer.value)) return ok(ordered_json(false));
    return ok(ordered_json(jsonpath::get(answer.value, key)));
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

std::string github_api_url() { return setting(GITHUB_API_URL_ENV, GITHUB_API_URL); }

const std::vector<std::string>& masked_keys() { return keys(); }

void add_masked_key(std::string key) {
    for (const auto& k : keys())
        if (k == key) return;
    keys().push_back(std::move(key));
}

namespace {

// The password in each URL's user information ("https://admin:secret@host/")
// becomes eight asterisks.
std::string mask_userinfo(std::string text) {
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(text.find_first_of("/?#\"' \t\r\n", start), text.size());
        const std::string_view authority = std::string_view(text).substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = authority.find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) continue;
        text.replace(start + colon + 1, at - colon - 1, "********");
    }
    return text;
}

}  // namespace

std::string mask(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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
            out += text[i++];
            continue;
        }
        out += *hit;
        out += "********";
        i = text.find('&', i + hit->size());
        if (i == std::string_view::npos) break;
    }
    return mask_userinfo(std::move(out));
}

Result<Done> check_scheme(std::string_view url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return ok();
    return fail(SCHEME_ERROR);
}

Result<std::string> fetch_or_canned(std::string_view url, const FetchOptions& options,
                                    const std::optional<std::vector<std::string>>& canned) {
    if (canned) return ok(canned::output(*canned).out);
    auto checked = check_scheme(url);
    if (!checked.ok) return fail(std::move(checked.error));
    return fetch(url, options);
}

std::pair<std::string, std::string> basic_auth(std::string_view user, std::string_view password) {
    base::add_secret(password);
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    return {"Authorization", "Basic " + base64::encode(credentials)};
}

}  // namespace lib::url
