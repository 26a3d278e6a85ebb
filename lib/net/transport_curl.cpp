// libcurl's transport (see transport.hpp): loaded with dlopen for the
// requests the own transport does not speak, one handle for all hops of a
// request.
#include "lib/net/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/dynamic_library.hpp"

namespace lib::transport {

namespace {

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

struct CurlApi {
#define QMP_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    QMP_CURL_FUNCTIONS(QMP_CURL_POINTER)
#undef QMP_CURL_POINTER
};

// Fills `api` from the library: an empty text, or the failure text.
std::string open_curl(const char* library, CurlApi& api) {
    dynamic_library::Opened opened(library, "HTTP client");
#define QMP_CURL_LOOKUP(name) opened.get(api.name, "curl_" #name);
    QMP_CURL_FUNCTIONS(QMP_CURL_LOOKUP)
#undef QMP_CURL_LOOKUP
    return opened.error();
}

// The library's functions, loaded on the first call for that library name.
Result<const CurlApi*> curl_api(const char* library) { return dynamic_library::load<CurlApi>(library, open_curl); }

// The libcurl of the request in progress (set by curl()).
const CurlApi* libcurl = nullptr;

// Sets one option of a handle. libcurl reads the value as a long, a pointer
// or a curl_off_t by the option, so an int (1 instead of 1L) must not get
// through.
template <class T>
void setopt(CURL* handle, CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
    libcurl->easy_setopt(handle, option, value);
}

int on_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<Exchange*>(user)->phase = Phase::Connecting;
    return CURL_SOCKOPT_OK;
}

int on_sending(void* user, char*, char*, int, int) {
    static_cast<Exchange*>(user)->phase = Phase::Sent;
    return CURL_PREREQFUNC_OK;
}

// The answer in progress: the head's bytes and lines so far (an answer and
// its interim answers share the budget of http_wire, as in the own
// transport), and the body's limit.
struct Received {
    Exchange* exchange;
    std::size_t body_limit;
    std::size_t head_bytes = 0;
    std::size_t head_lines = 0;
    bool interim = false;  // the last status line was a 1xx one
};

// Each status line starts a new answer (the digest round, a 100 Continue):
// only the final answer's headers and body are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    Exchange* t = r->exchange;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/") && !r->interim) r->head_bytes = r->head_lines = 0;
    r->head_bytes += line.size();
    if (r->head_bytes > http_wire::HEADER_BYTES) {
        t->exceeded = http_wire::Exceeded::HeaderBytes;
        return 0;  // ends the transfer
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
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
        r->interim = t->status < 200;
        if (t->status >= 200) t->phase = Phase::Answered;
        return size * count;
    }
    if (line.empty()) return size * count;
    if (++r->head_lines > http_wire::HEADER_LINES) {
        t->exceeded = http_wire::Exceeded::HeaderLines;
        return 0;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        if (!t->headers.empty()) {
            auto& value = t->headers.back().second;
            value += ' ';
            value += txt::strip(line);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(txt::strip(line.substr(0, colon))),
                                std::string(txt::strip(line.substr(colon + 1))));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    Exchange* t = r->exchange;
    if (t->body.size() + size * count > r->body_limit) {
        t->exceeded = http_wire::Exceeded::Body;
        return 0;  // ends the transfer
    }
    t->body.append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* h) const { libcurl->easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { libcurl->slist_free_all(l); }
};

// The time of a hop in milliseconds, fractions kept; 0 is no limit for
// libcurl, so a hop with time always gets at least 1 ms.
long milliseconds(double seconds) {
    if (!std::isfinite(seconds)) return 0L;
    return long(std::clamp(std::ceil(seconds * 1000), 1.0, 86400.0 * 365 * 1000));
}

// One hop through libcurl on the request's handle.
Exchange curl_exchange(CURL* h, const Hop& hop, const Settings& s, const deadline::Wait& wait) {
    Exchange x;
    libcurl->easy_reset(h);

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_line = [&list](const std::string& line) {
        curl_slist* grown = libcurl->slist_append(list.get(), line.c_str());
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
        lines_ok = lines_ok && http_wire::header_safe(name, value) &&
                   add_line(value.empty() ? name + ";" : name + ": " + value);
        caller_expect = caller_expect || name == "Expect";
    }
    // No "Expect: 100-continue" dance for larger bodies: many servers and
    // appliances answer it badly.
    if (!caller_expect) lines_ok = lines_ok && add_line("Expect:");
    if (!lines_ok) {
        x.phase = Phase::Sent;
        return x;
    }

    const std::string url = hop.target.url(true);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Received received{&x, s.body_limit};
    setopt(h, CURLOPT_URL, url.c_str());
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
    const long ms = milliseconds(wait.left());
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

    if (s.digest) {
        setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
        setopt(h, CURLOPT_USERNAME, s.digest->first.c_str());
        setopt(h, CURLOPT_PASSWORD, s.digest->second.c_str());
    }
    if (s.connection_auth != ConnectionAuth::None) {
        setopt(h, CURLOPT_HTTPAUTH,
               long(s.connection_auth == ConnectionAuth::Ntlm ? CURLAUTH_NTLM : CURLAUTH_NEGOTIATE));
        setopt(h, CURLOPT_USERNAME, s.connection_user.c_str());
        setopt(h, CURLOPT_PASSWORD, s.connection_password.c_str());
    }
    if (s.no_proxy) setopt(h, CURLOPT_NOPROXY, "*");
    setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify ? 1L : 0L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify ? 2L : 0L);

    const CURLcode rc = libcurl->easy_perform(h);
    if (rc == CURLE_OK) {
        x.complete = true;
        libcurl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
        return x;
    }
    x.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    x.failure = error_buffer[0] ? error_buffer : libcurl->easy_strerror(rc);
    // Never sent: name resolution, a bad URL or scheme.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_URL_MALFORMAT ||
        rc == CURLE_UNSUPPORTED_PROTOCOL)
        x.phase = Phase::Connecting;
    return x;
}

}  // namespace

Result<Done> load_curl(const char* library) {
    auto api = curl_api(library);
    if (!api.ok) return fail(std::move(api.error));
    return ok();
}

Result<Send> curl(Settings settings) {
    auto loaded = curl_api(CURL_LIBRARY);
    if (!loaded.ok) return fail(std::move(loaded.error));
    libcurl = loaded.value;
    std::shared_ptr<CURL> handle(libcurl->easy_init(), CurlDeleter{});
    if (!handle) return fail(std::string());
    return ok(Send([handle, settings = std::move(settings)](const Hop& hop, const deadline::Wait& wait) {
        return curl_exchange(handle.get(), hop, settings, wait);
    }));
}

}  // namespace lib::transport
