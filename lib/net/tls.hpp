// TLS and hashes for the HTTP client, through the system's OpenSSL
// (libssl.so.3 and the libcrypto.so.3 it brings), loaded with dlopen on the
// first https request or digest round: a run that sends no such request
// never maps OpenSSL, and a plain http request needs no library at all.
// Calls are bound lazily, so a run pays only for the few dozen functions it
// calls, not for the thousands OpenSSL exports.
//
// Verification uses the hashed directory of the system's trusted
// certificates (/etc/ssl/certs, <hash>.0 links as update-ca-certificates and
// `openssl rehash` make them): the issuer's certificate is read when the
// chain needs it, instead of parsing the whole bundle for every run.
// The host name (or IP address) of the URL is checked against the
// certificate's subject alternative names.
//
// Failure texts follow the wording admins know from libcurl:
//   SSL certificate problem: <OpenSSL's text of the verification error>
//   SSL: no alternative certificate subject name matches target host name '<host>'
//   OpenSSL SSL_connect: <OpenSSL's error text> in connection to <host>:<port>
//   The TLS library "libssl.so.3" could not be loaded: <reason>
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::tls {

inline constexpr const char* VERSION = "2026121601";
inline constexpr const char* LIBRARY = "libssl.so.3";
inline constexpr const char* CA_DIRECTORY = "/etc/ssl/certs";

// Loads `library` (once per name) unless it is loaded.
[[nodiscard]] Result<Done> load(const char* library = LIBRARY);

// What a read or write on a connection came to.
enum class Io { Done, Closed, TimedOut, Failed };

struct Handshake;

// A TLS session on a connected socket (which it does not own). `until` is a
// time of std::chrono::steady_clock in seconds; infinity waits for ever.
class Session {
public:
    Session() = default;
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sends all of `data`.
    [[nodiscard]] Io write(std::string_view data, double until);
    // Reads what is there (at least one byte) into `buffer`; `got` says how
    // much. Closed at the end of the stream, also without close_notify.
    [[nodiscard]] Io read(char* buffer, std::size_t size, std::size_t& got, double until);

private:
    friend Handshake connect(int fd, std::string_view host, long port, bool verify, double until);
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
// the certificate is checked against the system's trusted certificates and
// the host.
[[nodiscard]] Handshake connect(int fd, std::string_view host, long port, bool verify, double until);

// The lower-case hex digest of `data` by OpenSSL's name of the algorithm
// ("MD5", "SHA256", "SHA512-256"); none for an unknown algorithm or without
// OpenSSL.
[[nodiscard]] std::optional<std::string> hex_digest(const char* algorithm, std::string_view data);

// Waits until `fd` is ready for `events` (poll's) or `until` passes: true
// when ready.
[[nodiscard]] bool wait_for(int fd, short events, double until);

// The time of std::chrono::steady_clock, in seconds.
[[nodiscard]] double monotonic_seconds();

}  // namespace lib::tls
