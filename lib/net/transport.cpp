/*
 * Carries one HTTP request over a socket of its own: connects to the server or a proxy, adds TLS
 * for https, writes the request and parses the answer into an Exchange. The function own() returns
 * leads through detail::with_digest to round(), which calls dial, then tunnel for https behind a
 * proxy, then secure, then write and answer; that order is fixed, since each step talks over what
 * the one before it set up. Failures travel in the Exchange, as text and flags that the failing
 * step fills in, and all waits of a request share the caller's deadline::Wait.
 */
#include "lib/net/transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/core/base64.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/net.hpp"
#include "lib/net/tls.hpp"

namespace lib::transport {

namespace {

// The clock counts in seconds and the cast cuts off the fraction: 0.0127 s gives 12.
long elapsed_ms(double since) { return long((deadline::now() - since) * 1000); }

// A connection to a server or proxy: the socket, and TLS on it once there.
class Connection {
public:
    Connection() = default;
    // The object owns the descriptor, so a copy would close it a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // The session uses the descriptor without owning it, so it has to go before the close.
        tls_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    // The socket connected to host:port (names resolved, every address
    // tried in turn); the failure in libcurl's words.
    bool dial(const std::string& host, long port, const deadline::Wait& wait, bool proxy, Exchange& x) {
        const double start = deadline::now();
        const auto addresses = detail::look_up(host, port, AF_UNSPEC, proxy, wait, x);
        if (!addresses) return false;
        // Keeps the error of the last address tried, which is the one the failure text names.
        int error = 0;
        for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            // No socket for this address, for instance because the system lacks its family, does
            // not rule out the next one.
            if (fd < 0) {
                error = errno;
                continue;
            }
            // The socket is non-blocking, so EINPROGRESS is the usual result and means the connect
            // is still under way.
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                // A timeout ends the whole dial: the remaining addresses would wait on the same
                // deadline.
                if (!deadline::ready(fd, POLLOUT, wait)) {
                    ::close(fd);
                    x.timed_out = true;
                    x.failure = fmt::format("Connection timed out after {} milliseconds", elapsed_ms(start));
                    return false;
                }
                socklen_t size = sizeof error;
                // Writable only means that the connect has ended; SO_ERROR tells how. It yields 0
                // for success or an error such as ECONNREFUSED, which stays in `error` while the
                // loop goes on.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                    const int one = 1;
                    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Set only on success, so a failed dial leaves fd_ at -1 and nothing for the
                    // destructor to close.
                    fd_ = fd;
                    return true;
                }
            } else {
                error = errno;
            }
            ::close(fd);
        }
        x.failure = fmt::format("Failed to connect to {} port {} after {} ms: {}", host, port, elapsed_ms(start),
                                error ? std::strerror(error) : "Couldn't connect to server");
        return false;
    }

    // Needs a dialled socket, and behind a proxy an open tunnel. `host` is the target's name,
    // never the proxy's, because the certificate is checked against it.
    bool secure(std::string_view host, long port, bool verify, const deadline::Wait& wait, Exchange& x) {
        auto shaken = tls::connect(fd_, host, port, verify, wait);
        if (!shaken.session) {
            x.failure = std::move(shaken.failure);
            x.timed_out = shaken.timed_out;
            return false;
        }
        // From here on, write and read go through the session instead of the bare socket.
        tls_ = std::move(shaken.session);
        return true;
    }

    // Sends all of `data` or says why not; empty data is Done at once on a plain socket.
    tls::Io write(std::string_view data, const deadline::Wait& wait) {
        if (tls_) return tls_->write(data, wait);
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // SIGPIPE would end the process by default.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                // A send may take only part: of 10 bytes with 4 taken, the next turn offers the
                // remaining 6.
                data.remove_prefix(std::size_t(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!deadline::ready(fd_, POLLOUT, wait)) return tls::Io::TimedOut;
            } else {
                return tls::Io::Failed;
            }
        }
        return tls::Io::Done;
    }

    // Returns after the first bytes to arrive, up to `size`; `got` is set on a plain socket only
    // with Done. `size` must not be 0, since recv would then return 0 and look like a closed
    // connection.
    tls::Io read(char* buffer, std::size_t size, std::size_t& got, const deadline::Wait& wait) {
        if (tls_) return tls_->read(buffer, size, got, wait);
        for (;;) {
            // Tried before any wait, so bytes that are already there need no poll.
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0) {
                got = std::size_t(n);
                return tls::Io::Done;
            }
            if (n == 0) return tls::Io::Closed;
            if (errno != EAGAIN && errno != EINTR) return tls::Io::Failed;
            if (!deadline::ready(fd_, POLLIN, wait)) return tls::Io::TimedOut;
        }
    }

    // Reads an answer into `parser` until it is complete: Done, or why not.
    tls::Io answer(http_wire::Parser& parser, const deadline::Wait& wait) {
        char buffer[16384];
        while (!parser.complete()) {
            std::size_t got = 0;
            const tls::Io io = read(buffer, sizeof buffer, got, wait);
            // A close can be the regular end of an answer that states no length, so finish()
            // decides whether what came is whole.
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

// For "user" and "pass" this gives "Basic dXNlcjpwYXNz".
std::string basic_credentials(std::string_view user, std::string_view password) {
    return "Basic " + base64::encode(std::string(user) + ":" + std::string(password));
}

// A client nonce for digest authentication.
std::string client_nonce() {
    unsigned char bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        const double now = deadline::now();
        std::memcpy(bytes, &now, std::min(sizeof now, sizeof bytes));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // Two digits a byte, high half first: 0xA7 becomes "a7", and 16 bytes make 32 characters.
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// A request's head as it is built: every line passes header_safe(), or the
// head is refused.
class Head {
public:
    explicit Head(std::string request_line) : text_(std::move(request_line) + "\r\n") {}
    void add(std::string_view name, std::string_view value) {
        // Once false it stays false, so a single refused line spoils the head whatever follows.
        safe_ = safe_ && http_wire::header_safe(name, value);
        text_ += fmt::format("{}: {}\r\n", name, value);
    }
    // The head with its blank line, or none when a line was refused.
    [[nodiscard]] std::optional<std::string> end() {
        if (!safe_) return std::nullopt;
        // Moves the text out, so a head can be ended only once.
        return std::move(text_) + "\r\n";
    }

private:
    std::string text_;
    bool safe_ = true;
};

// The request's bytes: request line, Host, the credentials of the URL, the
// proxy and the digest round, the hop's headers, the body; none when a
// header line would carry what a header cannot.
std::optional<std::string> request_text(const Hop& hop, const std::optional<std::string>& authorization) {
    const http_wire::Target& t = hop.target;
    // A proxy that forwards plain http needs the full URL in the request line. An https request
    // runs inside the tunnel and names only the path, as it would without a proxy.
    const bool absolute_form = hop.proxy && t.scheme == "http";
    Head head(fmt::format("{} {} HTTP/1.1", hop.method, absolute_form ? t.url() : t.path));
    head.add("Host", t.authority());
    bool caller_auth = false, caller_accept = false, typed = false;
    for (const auto& [name, value] : hop.headers) {
        caller_auth = caller_auth || name == "Authorization";
        caller_accept = caller_accept || name == "Accept";
        typed = typed || name == "Content-Type";
    }
    // The digest answer comes first; the URL's own credentials are used only without it and when
    // the caller gave no Authorization header.
    if (authorization)
        head.add("Authorization", *authorization);
    else if (t.userinfo && !caller_auth)
        head.add("Authorization", basic_credentials(t.user, t.password));
    // Only for forwarded http: with https these credentials went out in the CONNECT request and
    // must not reach the server.
    if (absolute_form && hop.proxy->userinfo)
        head.add("Proxy-Authorization", basic_credentials(hop.proxy->user, hop.proxy->password));
    for (const auto& [name, value] : hop.headers) head.add(name, value);
    if (!caller_accept) head.add("Accept", "*/*");
    // A POST without a body says what it would have been, as browsers do.
    if (hop.body && !typed) head.add("Content-Type", "application/x-www-form-urlencoded");
    // A body that is present but empty still sends "Content-Length: 0".
    if (hop.body) head.add("Content-Length", std::to_string(hop.body->size()));
    auto text = head.end();
    // The body joins after the head is closed, so the header check does not apply to its bytes.
    if (text && hop.body) *text += *hop.body;
    return text;
}

// The tunnel through an http proxy to an https server (CONNECT).
bool tunnel(Connection& c, const Hop& hop, const deadline::Wait& wait, Exchange& x) {
    const http_wire::Target& t = hop.target;
    const http_wire::Proxy& proxy = *hop.proxy;
    // An IPv6 address needs brackets to set it off from the port: "::1" with 8443 becomes
    // "[::1]:8443".
    const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                                  std::to_string(t.port);
    Head head(fmt::format("CONNECT {} HTTP/1.1", authority));
    head.add("Host", authority);
    // Of the hop's headers the proxy sees the User-Agent alone; the full set follows inside the
    // tunnel.
    for (const auto& [name, value] : hop.headers)
        if (name == "User-Agent") head.add(name, value);
    if (proxy.userinfo) head.add("Proxy-Authorization", basic_credentials(proxy.user, proxy.password));
    const auto text = head.end();
    if (!text) {
        x.failure = "Proxy CONNECT aborted";
        return false;
    }
    // Parsed like the answer to a HEAD request, without a body: after a 2xx to CONNECT, the next
    // bytes belong to the tunnel.
    http_wire::Parser parser(true, 0);
    const tls::Io sent = c.write(*text, wait);
    const tls::Io io = sent == tls::Io::Done ? c.answer(parser, wait) : sent;
    if (io == tls::Io::Done && parser.status() >= 200 && parser.status() <= 299) return true;
    x.timed_out = io == tls::Io::TimedOut;
    // Done here means that the proxy did answer, but with a status outside 200 to 299.
    x.failure = io == tls::Io::Done ? fmt::format("CONNECT tunnel failed, response {}", parser.status())
                                    : std::string("Proxy CONNECT aborted");
    return false;
}

// One exchange of a hop, without authentication rounds.
Exchange round(const Hop& hop, const Settings& s, const std::optional<std::string>& authorization,
               const deadline::Wait& wait) {
    const http_wire::Target& t = hop.target;
    Exchange x;
    // Local to the round, so the socket closes on each return and a digest retry connects afresh.
    Connection c;
    if (hop.proxy) {
        if (hop.proxy->host.empty()) {
            x.failure = "Couldn't resolve proxy name";
            return x;
        }
        if (hop.proxy->scheme != "http") {
            // Only the first hop of a request may take libcurl's route.
            x.failure = fmt::format("Unsupported proxy scheme for '{}'", hop.proxy->host);
            return x;
        }
        // Only the proxy's name is resolved here; the target's name goes to the proxy as text.
        if (!c.dial(hop.proxy->host, hop.proxy->port, wait, true, x)) return x;
        if (t.scheme == "https" && !tunnel(c, hop, wait, x)) return x;
    } else if (!c.dial(t.host, t.port, wait, false, x)) {
        return x;
    }
    if (t.scheme == "https" && !c.secure(t.host, t.port, s.verify, wait, x)) return x;

    // Set before the write, because even a write that fails may have brought part of the request
    // to the server.
    x.phase = Phase::Sent;
    const auto text = request_text(hop, authorization);
    if (!text) return x;
    http_wire::Parser parser(hop.method == "HEAD", s.body_limit);
    tls::Io io = c.write(*text, wait);
    // A server may answer and close before it has read the whole body.
    if (io == tls::Io::Done || io == tls::Io::Failed) io = c.answer(parser, wait);
    // Status and reason are kept even when the answer broke off later, so the caller can tell that
    // from no answer at all.
    if (parser.answered()) {
        x.phase = Phase::Answered;
        x.status = parser.status();
        x.reason = parser.reason();
    }
    x.exceeded = parser.exceeded();
    x.timed_out = io == tls::Io::TimedOut;
    if (io != tls::Io::Done) {
        x.failure = x.timed_out ? "Operation timed out" : "Recv failure";
        return x;
    }
    x.complete = true;
    x.headers = std::move(parser.headers());
    x.body = std::move(parser.body());
    return x;
}

}  // namespace

namespace detail {

// Fills in `x` when the lookup fails; `proxy` only chooses the word in the failure text. The
// caller holds the returned pointer for as long as it walks the list.
std::shared_ptr<const addrinfo> look_up(const std::string& host, long port, int family, bool proxy,
                                        const deadline::Wait& wait, Exchange& x) {
    const double start = deadline::now();
    net::Resolution resolved = net::resolve(host, int(port), family, wait);
    if (resolved.timed_out) {
        x.timed_out = true;
        x.failure = fmt::format("Resolving timed out after {} milliseconds", elapsed_ms(start));
    } else if (!resolved.addresses) {
        x.failure = fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", host);
    }
    return std::move(resolved.addresses);
}

// Runs the request once without a digest answer and, if a 401 brings a digest challenge, a second
// time with one. The second result stands whatever its status, so a wrong password ends in a 401
// and not in a loop.
Exchange with_digest(const Hop& hop, const Settings& s, const Round& round) {
    Exchange x = round(std::nullopt);
    if (!s.digest || !x.complete || x.status != 401) return x;
    std::optional<http_wire::Challenge> challenge;
    // Takes the first WWW-Authenticate header that yields a digest challenge, passing over those
    // for other schemes.
    for (const auto& [name, value] : x.headers)
        if (!challenge && txt::iequals(name, "WWW-Authenticate")) challenge = http_wire::digest_challenge(value);
    if (!challenge) return x;
    // The digest's hashes are OpenSSL's: without the library the challenge
    // cannot be answered, and the request fails naming it (as an https
    // request does) instead of leaving a 401 that reads like a wrong
    // password. The answer to the challenge was never sent.
    if (auto loaded = tls::load(); !loaded.ok) {
        // The status and headers of the 401 stay in `x`; only these three fields change.
        x.complete = false;
        x.phase = Phase::Connecting;
        x.failure = std::move(loaded.error);
        return x;
    }
    const auto authorization = http_wire::digest_authorization(*challenge, s.digest->first, s.digest->second,
                                                               hop.method, hop.target.path, client_nonce(),
                                                               tls::hex_digest);
    if (!authorization) return x;
    return round(authorization);
}

}  // namespace detail

Send own(Settings settings) {
    // The settings move into the returned function, which outlives this call. The inner lambda can
    // hold references, since with_digest calls it only before returning.
    return [settings = std::move(settings)](const Hop& hop, const deadline::Wait& wait) {
        return detail::with_digest(hop, settings, [&](const std::optional<std::string>& authorization) {
            return round(hop, settings, authorization, wait);
        });
    };
}

}  // namespace lib::transport
