// TLS and hashes for the HTTP client, through the system's OpenSSL
// (libssl.so.3 and the libcrypto.so.3 it brings), loaded with dlopen on the
// first https request or digest round: a run that sends no such request
// never maps OpenSSL, and a plain http request needs no library at all.
// Calls are bound lazily, so a run pays only for the few dozen functions it
// calls, not for the thousands OpenSSL exports. The module holds TLS only:
// its waits are the request's deadline::Wait (lib/cli/deadline.hpp).
//
// The trusted certificates are where OpenSSL's own tools find them: the
// directories of SSL_CERT_DIR, else OpenSSL's default directory (on Debian
// /usr/lib/ssl/certs, that is /etc/ssl/certs), hashed as
// update-ca-certificates and `openssl rehash` make them, read one issuer at
// a time as the chain needs it, instead of parsing the whole bundle for
// every run; and the file of SSL_CERT_FILE, else OpenSSL's default bundle
// (/usr/lib/ssl/cert.pem), read only when the directory lacks an issuer (a
// store that is a bundle without hash links) or the chain it gives fails
// for an issuer's fault (an expired root whose renewal the bundle holds):
// then the chain is verified again with both, as OpenSSL's tools hold them.
//
// The host name (or IP address) of the URL is checked as curl checks it: a
// wildcard stands for a whole left-most label ("*.example.com", never
// "f*.example.com"); the subject's common name counts only in a certificate
// without subjectAltName; one trailing dot of an absolute name is dropped,
// for the check and for the name sent as SNI (which carries names only,
// never addresses). A name that cannot be set up for the check ends the
// handshake before it starts.
//
// Failure texts follow the wording admins know from libcurl:
//   SSL certificate problem: <OpenSSL's text of the verification error>
//   SSL: no alternative certificate subject name matches target host name '<host>'
//   SSL: cannot check the certificate for host name '<host>'
//   OpenSSL SSL_connect: <OpenSSL's error text> in connection to <host>:<port>
//   SSL connection timeout
//   The TLS library "libssl.so.3" could not be loaded: <reason>
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cli/deadline.hpp"
#include "lib/core/result.hpp"

namespace lib::tls {

inline constexpr const char* VERSION = "2026121701";
inline constexpr const char* LIBRARY = "libssl.so.3";

// Loads `library` (once per name) unless it is loaded.
[[nodiscard]] Result<Done> load(const char* library = LIBRARY);

// What a read or write on a connection came to.
enum class Io { Done, Closed, TimedOut, Failed };

struct Handshake;

// A TLS session on a connected socket (which it does not own). Every wait
// is one of `wait`'s (deadline::ready).
class Session {
public:
    Session() = default;
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sends all of `data`.
    [[nodiscard]] Io write(std::string_view data, const deadline::Wait& wait);
    // Reads what is there (at least one byte) into `buffer`; `got` says how
    // much. Closed at the end of the stream, also without close_notify.
    [[nodiscard]] Io read(char* buffer, std::size_t size, std::size_t& got, const deadline::Wait& wait);

private:
    friend Handshake connect(int fd, std::string_view host, long port, bool verify, const deadline::Wait& wait);
    void* ssl_ = nullptr;
    void* ctx_ = nullptr;
    int fd_ = -1;
};

// The outcome of a handshake: the session, or the failure text (timed_out
// when the time ran out first).
struct Handshake {
    std::optional<Session> session;
    std::string failure;
    bool timed_out = false;
};

// The handshake with the server on `fd` (non-blocking, connected), for `host`
// (a name or an IP address, IPv6 without brackets) and `port`; with verify,
// the certificate is checked against the trusted certificates and the host.
[[nodiscard]] Handshake connect(int fd, std::string_view host, long port, bool verify, const deadline::Wait& wait);

// The lower-case hex digest of `data` by OpenSSL's name of the algorithm
// ("MD5", "SHA256", "SHA512-256"); none for an unknown algorithm or without
// OpenSSL.
[[nodiscard]] std::optional<std::string> hex_digest(const char* algorithm, std::string_view data);

}  // namespace lib::tls
