// The socket side of the HTTP client (lib::url decides what a request is and
// where it may go; this module carries it): one hop of a request, that is
// one request line with its headers and body to one URL, sent and its
// answer read, by one of two transports:
// - the client's own: HTTP/1.1 on a socket (lib::http_wire's wire format),
//   the connection with every address of the name tried in turn, TLS on the
//   system's OpenSSL (lib::tls), the request text, the CONNECT tunnel
//   through an http:// proxy, the round that answers a digest challenge;
// - libcurl (transport_curl.cpp, loaded with dlopen for such requests only)
//   for what the own transport does not speak: NTLM and Negotiate, and
//   proxies other than http:// ones. The names libcurl would look up and
//   the digest round are the own transport's there too (libcurl gets the
//   addresses and the Authorization line).
// Every wait (name lookup, connect, TLS, write, read) takes the time of the
// request's one deadline::Wait: a wait that reaches the run's deadline ends
// the run through it; one that reaches the request's own time-out reports
// timed_out. Failure texts are worded as libcurl words them ("Could not
// resolve host: <host>", "Failed to connect to <host> port <port> after
// <n> ms: <reason>", "CONNECT tunnel failed, response <status>").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/cli/deadline.hpp"
#include "lib/core/result.hpp"
#include "lib/net/http_wire.hpp"

struct addrinfo;

namespace lib::transport {

inline constexpr const char* VERSION = "2026121701";
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

using Headers = std::vector<http_wire::Header>;

// Authentication that takes rounds on one connection, which libcurl
// conducts: NTLM, or Negotiate (Kerberos through GSS-API, with the ticket
// of the caller's credential cache).
enum class ConnectionAuth { None, Ntlm, Negotiate };

// Where a hop stands when it fails: a failure while connecting means the
// request was never sent.
enum class Phase { Connecting, Sent, Answered };

// One request as it goes out: the first one, or one a redirect leads to.
struct Hop {
    http_wire::Target target;          // the one reading of its URL
    std::string method;                // "GET", "POST", "HEAD", "PUT", ...
    std::optional<std::string> body;   // sent when set (an explicit POST may send "")
    Headers headers;                   // the lines as they go out, fixed ones included
    // The proxy of this hop, chosen by the caller; none goes directly. Both
    // routes go by it alone (libcurl reads no proxy from the environment).
    std::optional<http_wire::Proxy> proxy;
};

// What the transport reports of one hop.
struct Exchange {
    Phase phase = Phase::Connecting;
    bool complete = false;   // the whole answer arrived
    bool timed_out = false;  // the request's own time ran out
    // What the answer went past: the body's limit, or the head's budget.
    http_wire::Exceeded exceeded = http_wire::Exceeded::None;
    std::string failure;     // the transport's reason when not complete
    long status = 0;         // of the final answer; 0 before one came
    std::string reason;
    Headers headers;         // of the final answer, in the order they came
    std::string body;
};

// How every hop of one request goes.
struct Settings {
    bool verify = true;              // certificates and host names checked
    std::size_t body_limit = 0;      // the largest body taken
    std::optional<std::pair<std::string, std::string>> digest;  // user and password
    ConnectionAuth connection_auth = ConnectionAuth::None;
    std::string connection_user;
    std::string connection_password;
};

// Sends one hop within the request's wait. The hops of one request go
// through one Send, which may keep a connection (libcurl's authentication
// rounds) between them.
using Send = std::function<Exchange(const Hop& hop, const deadline::Wait& wait)>;

// The client's own transport.
[[nodiscard]] Send own(Settings settings);

// libcurl's transport, loading libcurl first; the failure text names it.
[[nodiscard]] Result<Send> curl(Settings settings);

// Loads `library` (once per name) unless it is loaded: libcurl's functions.
[[nodiscard]] Result<Done> load_curl(const char* library = CURL_LIBRARY);

// What both transports share.
namespace detail {

// The addresses of host:port (getaddrinfo's `family`) looked up within the
// wait (lib::net::resolve); none with the failure in `x`, in libcurl's words
// ("Resolving timed out after <n> milliseconds", "Could not resolve host:
// <host>", "Could not resolve proxy: <host>").
[[nodiscard]] std::shared_ptr<const addrinfo> look_up(const std::string& host, long port, int family, bool proxy,
                                                      const deadline::Wait& wait, Exchange& x);

// One exchange of a hop, with the Authorization line of a digest round when
// one is given.
using Round = std::function<Exchange(const std::optional<std::string>& authorization)>;

// One hop: a round, and with digest credentials a second one that answers
// the server's challenge. A challenge that cannot be answered (an unknown
// algorithm, a realm, nonce or opaque value a header cannot carry) leaves
// the first answer, its 401; without OpenSSL, whose hashes answer it, the
// hop fails as one that never got through, with the library's load error.
[[nodiscard]] Exchange with_digest(const Hop& hop, const Settings& s, const Round& round);

}  // namespace detail

}  // namespace lib::transport
