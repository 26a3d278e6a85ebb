// libcurl's transport (see transport.hpp): loaded with dlopen for the
// requests the own transport does not speak, one handle for all hops of a
// request. What the own transport decides itself, it decides here too:
// the names are looked up within the request's wait, and the digest rounds
// are conducted by the rules of the own transport (detail::with_digest).
#include "lib/net/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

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

// Each status line starts a new answer (an NTLM round, a 100 Continue):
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

// A list of texts for libcurl, built line by line.
class Lines {
public:
    // Whether the line was added (false when out of memory).
    bool add(const std::string& line) {
        curl_slist* grown = libcurl->slist_append(list_.get(), line.c_str());
        if (grown) {
            (void)list_.release();
            list_.reset(grown);
        }
        return grown != nullptr;
    }
    [[nodiscard]] curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// A name libcurl looks up for a hop, for this port and address family.
struct Name {
    std::string host;
    long port;
    int family;
    bool proxy;
};

bool is_address(const std::string& host) {
    in_addr v4{};
    return host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The names libcurl looks up for a hop: the proxy's, and the server's
// unless the proxy is handed the name (an http, https, socks4a or socks5h
// proxy); a socks4 proxy takes an IPv4 address. An IP address is no name,
// and a proxy libcurl does not speak has none (libcurl refuses it first).
std::vector<Name> names_of(const Hop& hop) {
    const http_wire::Target& t = hop.target;
    std::vector<Name> out;
    if (!hop.proxy) {
        out.push_back({t.host, t.port, AF_UNSPEC, false});
    } else {
        const http_wire::Proxy& p = *hop.proxy;
        static constexpr std::string_view SCHEMES[] = {"http",  "https",  "socks4a", "socks5h",
                                                       "socks", "socks4", "socks5"};
        if (p.host.empty() || std::find(std::begin(SCHEMES), std::end(SCHEMES), p.scheme) == std::end(SCHEMES))
            return out;
        out.push_back({p.host, p.port, AF_UNSPEC, true});
        if (p.scheme == "socks5")
            out.push_back({t.host, t.port, AF_UNSPEC, false});
        else if (p.scheme == "socks" || p.scheme == "socks4")
            out.push_back({t.host, t.port, AF_INET, false});
    }
    std::erase_if(out, [](const Name& name) { return is_address(name.host); });
    return out;
}

// An address as CURLOPT_RESOLVE takes it (IPv6 in brackets); empty for
// one it cannot take: another family, or an IPv6 address of one link (its
// interface would be lost).
std::string address_text(const addrinfo& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr, text, sizeof text))
        return text;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
    if (a.ai_family == AF_INET6 && v6->sin6_scope_id == 0 &&
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
        return "[" + std::string(text) + "]";
    return {};
}

// Looks up the names of a hop within the wait, as the own transport does,
// and gives libcurl their addresses (CURLOPT_RESOLVE): libcurl's own
// lookup would take no time-out, and its cleanup waits for a lookup still
// going on, past the request's time and the run's deadline. False with the
// failure in `x` when a name has no address (see detail::look_up).
bool look_up_names(const Hop& hop, const deadline::Wait& wait, Lines& resolve, Exchange& x) {
    for (const Name& name : names_of(hop)) {
        const auto addresses = detail::look_up(name.host, name.port, name.family, name.proxy, wait, x);
        if (!addresses) return false;
        // A name with an address libcurl cannot be given is left to its
        // own lookup, which the name server has just answered.
        std::string list;
        for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
            const std::string address = address_text(*a);
            if (address.empty()) {
                list.clear();
                break;
            }
            list += (list.empty() ? "" : ",") + address;
        }
        if (!list.empty()) (void)resolve.add(fmt::format("{}:{}:{}", name.host, name.port, list));
    }
    return true;
}

// The hop's URL for libcurl, which reads it a second time: without user
// information (libcurl gets it by CURLOPT_USERNAME and CURLOPT_PASSWORD),
// the host as read percent-encoded (libcurl decodes it back), the port
// always, and the path as the own transport sends it (CURLOPT_PATH_AS_IS).
std::string curl_url(const http_wire::Target& t) {
    std::string out = t.scheme + "://";
    if (t.host.find(':') != std::string::npos) {
        out += "[" + t.host + "]";
    } else {
        for (const char c : t.host) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
                out += c;
            else
                out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out + fmt::format(":{}{}", t.port, t.path);
}

// One round of a hop through libcurl on the request's handle, with the
// Authorization line of a digest round when one is given.
Exchange curl_exchange(CURL* h, const Hop& hop, const Settings& s, const std::optional<std::string>& authorization,
                       const deadline::Wait& wait) {
    Exchange x;
    libcurl->easy_reset(h);

    Lines resolve;
    if (!look_up_names(hop, wait, resolve, x)) return x;

    Lines list;
    bool lines_ok = !authorization || list.add("Authorization: " + *authorization);
    bool caller_expect = false;
    for (const auto& [name, value] : hop.headers) {
        // "Name;" sends an empty header; "Name:" would remove it.
        lines_ok = lines_ok && http_wire::header_safe(name, value) &&
                   list.add(value.empty() ? name + ";" : name + ": " + value);
        caller_expect = caller_expect || name == "Expect";
    }
    // No "Expect: 100-continue" dance for larger bodies: many servers and
    // appliances answer it badly.
    if (!caller_expect) lines_ok = lines_ok && list.add("Expect:");
    if (!lines_ok) {
        x.phase = Phase::Sent;
        return x;
    }

    const std::string url = curl_url(hop.target);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Received received{&x, s.body_limit};
    setopt(h, CURLOPT_URL, url.c_str());
    setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(h, CURLOPT_PATH_AS_IS, 1L);
    setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    setopt(h, CURLOPT_HTTPHEADER, list.get());
    setopt(h, CURLOPT_RESOLVE, resolve.get());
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

    if (s.connection_auth != ConnectionAuth::None) {
        setopt(h, CURLOPT_HTTPAUTH,
               long(s.connection_auth == ConnectionAuth::Ntlm ? CURLAUTH_NTLM : CURLAUTH_NEGOTIATE));
        setopt(h, CURLOPT_USERNAME, s.connection_user.c_str());
        setopt(h, CURLOPT_PASSWORD, s.connection_password.c_str());
    } else if (hop.target.userinfo) {
        // Basic, unless an Authorization line goes out (a caller's, a
        // digest round's), as on the own transport.
        setopt(h, CURLOPT_USERNAME, hop.target.user.c_str());
        setopt(h, CURLOPT_PASSWORD, hop.target.password.c_str());
    }
    // The hop's proxy, or none, as the caller chose it: libcurl reads no
    // proxy and no no_proxy from the environment, so the names it looks up
    // are the ones looked up above.
    std::string proxy;
    if (hop.proxy) {
        const http_wire::Proxy& p = *hop.proxy;
        if (p.host.empty()) {
            x.failure = "Couldn't resolve proxy name";
            return x;
        }
        const bool ipv6 = p.host.find(':') != std::string::npos;
        proxy = fmt::format("{}://{}{}{}:{}", p.scheme, ipv6 ? "[" : "", p.host, ipv6 ? "]" : "", p.port);
        if (p.userinfo) {
            setopt(h, CURLOPT_PROXYUSERNAME, p.user.c_str());
            setopt(h, CURLOPT_PROXYPASSWORD, p.password.c_str());
        }
        setopt(h, CURLOPT_NOPROXY, "");
    } else {
        setopt(h, CURLOPT_NOPROXY, "*");
    }
    setopt(h, CURLOPT_PROXY, proxy.c_str());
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
    // libcurl conducts NTLM and Negotiate; a digest user besides has no
    // effect.
    if (settings.connection_auth != ConnectionAuth::None) settings.digest.reset();
    return ok(Send([handle, settings = std::move(settings)](const Hop& hop, const deadline::Wait& wait) {
        return detail::with_digest(hop, settings, [&](const std::optional<std::string>& authorization) {
            return curl_exchange(handle.get(), hop, settings, authorization, wait);
        });
    }));
}

}  // namespace lib::transport
