#include "lib/net/url.hpp"
#include "lib/core/numbers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/dynamic_library.hpp"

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

// --- libcurl, loaded on the first request --------------------------------------

// The libcurl functions this module calls (without their "curl_" prefix),
// looked up with dlsym: runs that send no request never map libcurl and the
// dozens of libraries it needs.
#define QMP_CURL_FUNCTIONS(X) \
    X(easy_init)              \
    X(easy_cleanup)           \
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

// The libcurl of the request in progress (set by perform()).
const Api* curl = nullptr;

// Sets one option of a handle. libcurl reads the value as a long, a pointer
// or a curl_off_t by the option, so an int (1 instead of 1L) must not get
// through.
template <class T>
void setopt(CURL* handle, CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
    curl->easy_setopt(handle, option, value);
}

// --- the transfer -------------------------------------------------------------

// Where the request in progress (the last of its redirects and digest
// rounds) stands: a failure while connecting means it was never sent.
enum class Phase { Connecting, Sent, Answered };

struct Transfer {
    std::string body;
    ResponseHeader header;
    std::size_t header_bytes = 0;
    long status = 0;
    std::string reason;
    Phase phase = Phase::Connecting;
    bool too_large = false;  // the body or the headers went past disk::MAX_READ_BYTES
};

int on_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<Transfer*>(user)->phase = Phase::Connecting;
    return CURL_SOCKOPT_OK;
}

int on_sending(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->phase = Phase::Sent;
    return CURL_PREREQFUNC_OK;
}

// Each status line starts a new answer (a redirect, the digest round, a
// 100 Continue): only the final answer's headers and body are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->header_bytes += line.size();
    if (t->header_bytes > disk::MAX_READ_BYTES) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    if (line.starts_with("HTTP/")) {
        t->header.items.clear();
        t->header_bytes = line.size();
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
    auto* t = static_cast<Transfer*>(user);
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

Result<ExtendedResponse> perform(std::string_view url, const FetchOptions& o) {
    bool has_body = !is_empty_body(o.data);
    std::string body;
    if (has_body) {
        auto encoded = encode_body(o.data, o.encoding);
        if (!encoded.ok) return fail(fmt::format("Type error \"{}\"", encoded.error));
        body = std::move(encoded.value);
    }
    auto headers = request_headers(o.header, has_body, o.connection_auth != ConnectionAuth::None);
    if (!headers) return fail(unknown_error(url));

    auto loaded = load_api(LIBRARY);
    if (!loaded.ok) return fail(std::move(loaded.error));
    curl = loaded.value;

    std::unique_ptr<CURL, CurlDeleter> handle(curl->easy_init());
    if (!handle) return fail(unknown_error(url));
    CURL* h = handle.get();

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
    for (const auto& [name, value] : *headers) {
        // "Name;" sends an empty header; "Name:" would remove it.
        lines_ok = lines_ok && add_line(value.empty() ? name + ";" : name + ": " + value);
        caller_expect = caller_expect || name == "Expect";
    }
    // No "Expect: 100-continue" dance for larger bodies: many servers and
    // appliances answer it badly.
    if (!caller_expect) lines_ok = lines_ok && add_line("Expect:");
    if (!lines_ok) return fail(unknown_error(url));

    std::string url_text(url);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer t;
    setopt(h, CURLOPT_URL, url_text.c_str());
    setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    setopt(h, CURLOPT_HTTPHEADER, list.get());
    setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    setopt(h, CURLOPT_HEADERDATA, &t);
    setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    setopt(h, CURLOPT_WRITEDATA, &t);
    setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    setopt(h, CURLOPT_SOCKOPTDATA, &t);
    setopt(h, CURLOPT_PREREQFUNCTION, on_sending);
    setopt(h, CURLOPT_PREREQDATA, &t);
    long timeout = o.timeout > 0 ? long(std::min<long long>(o.timeout, 86400L * 365)) : 0L;
    setopt(h, CURLOPT_TIMEOUT, timeout);
    setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);

    if (has_body) {
        setopt(h, CURLOPT_POSTFIELDS, body.data());
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (o.method == "HEAD") {
        setopt(h, CURLOPT_NOBODY, 1L);
    } else if (o.method == "POST" && !has_body) {
        setopt(h, CURLOPT_POSTFIELDS, "");
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    } else if (!o.method.empty() && o.method != (has_body ? "POST" : "GET")) {
        setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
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

    CURLcode rc = curl->easy_perform(h);

    auto success = [](long status) { return status >= 200 && status <= 299; };
    if (t.too_large)
        return fail(fmt::format("The answer of {} is larger than {}", mask(url), disk::MAX_READ_TEXT));
    if (rc != CURLE_OK) {
        bool answered = t.phase == Phase::Answered;
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && answered && t.status >= 300 && t.status <= 399) {
            std::string why = t.reason.empty() ? std::string(standard_reason(t.status)) : t.reason;
            why += fmt::format(" - Redirection to url '{}' is not allowed", txt::printable(t.header.get("Location")));
            return fail(http_error(t.status, why, url));
        }
        // Never sent: name resolution, connection, TLS handshake, proxy
        // tunnel, a bad URL or scheme.
        if (t.phase == Phase::Connecting || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
            rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
            std::string reason = error_buffer[0] ? error_buffer : curl->easy_strerror(rc);
            return fail(fmt::format("URL error \"{}\" for {}", mask(reason), mask(url)));
        }
        // An error status whose body then failed: the status says more.
        if (answered && !success(t.status)) return fail(http_error(t.status, t.reason, url));
        return fail(unknown_error(url));
    }
    long status = 0;
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status) && std::find(o.read_status.begin(), o.read_status.end(), status) == o.read_status.end())
        return fail(http_error(status, t.reason, url));

    ExtendedResponse result;
    result.status_code = status;
    if (o.to_text) {
        const std::string* content_type = t.header.find("Content-Type");
        std::string charset = content_type ? charset_of(*content_type) : std::string();
        auto text = txt::decode(t.body, charset.empty() ? "utf-8" : charset);
        if (!text) return fail(unknown_error(url));
        result.response = std::move(*text);
    } else {
        result.response = std::move(t.body);
    }
    result.response_header = std::move(t.header);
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
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    return {"Authorization", "Basic " + base64::encode(credentials)};
}

}  // namespace lib::url
