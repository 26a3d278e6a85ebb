// Helper programs beside a test, and loopback ports that never answer or
// refuse. The scripted HTTP(S) server is in http.hpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace harness {

// A helper program that runs beside a test: started with argv, it is ready
// once it has printed its first line, and it is killed with the object (and
// with the test process, should that die).
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The first line it printed, without the line break.
    [[nodiscard]] const std::string& first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    std::string first_line_;
};

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// reads or answers them.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A peer on 127.0.0.1 that speaks whatever the test makes it speak: it takes
// one connection at a time, on a thread of its own, and hands each socket
// to `serve` (which reads the request itself and writes the answer, bytes
// as they are); the socket is closed after it. For servers that break the
// rules in ways a real server cannot be made to.
class RawPeer {
public:
    explicit RawPeer(std::function<void(int fd)> serve);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    [[nodiscard]] std::string url(std::string_view path) const;

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The head of a request on `fd` up to its blank line (or what came before
// the peer closed).
[[nodiscard]] std::string read_head(int fd);
// Writes all of `text`, until the peer goes.
void send_all(int fd, std::string_view text);

// An HTTP proxy on 127.0.0.1 that tunnels every CONNECT request to the port
// it names on 127.0.0.1, whatever host it names (so a test reaches its
// server under any host name), and keeps the heads of the requests; with
// refuse_with it answers that status instead.
class ConnectProxy {
public:
    explicit ConnectProxy(int refuse_with = 0);
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::string authority() const;
    // The heads so far, in the order they came.
    [[nodiscard]] std::vector<std::string> heads() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    RawPeer peer_;
};

// A SOCKS5 proxy on 127.0.0.1 (no authentication, CONNECT only) that
// connects every request to the port it names on 127.0.0.1, whatever
// address or name it names, and keeps the targets it was asked for:
// "<host>:<port>", the host as the client sent it (an address, or a name
// the client left to the proxy).
class SocksProxy {
public:
    SocksProxy();
    // "socks5://127.0.0.1:<port>", or with another scheme ("socks5h").
    [[nodiscard]] std::string url(std::string_view scheme = "socks5") const;
    [[nodiscard]] std::vector<std::string> targets() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    RawPeer peer_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the
// call (bound, then given back): for a server the test starts on it next.
// Another test may take it at any time after; a port that must stay
// refused is a RefusingPort.
[[nodiscard]] int closed_port();

// A TCP port on 127.0.0.1 that refuses every connection for as long as the
// object lives: it is bound and never listens, so no other program can
// take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Waits until something accepts connections on 127.0.0.1:port, at most
// `seconds`; whether it did.
[[nodiscard]] bool wait_listening(int port, int seconds = 10);

class TempDir;

// Debian's nginx on 127.0.0.1 in the foreground (one process, no master) in
// a temporary folder of its own, stopped with the object. `locations` are
// the location blocks of its one server, whose root is htdocs/ in that
// folder; with tls it listens on a second port too, with the test CA's
// server certificate (localhost and 127.0.0.1). Throws when it does not
// start.
class Nginx {
public:
    explicit Nginx(std::string_view locations, bool tls = false);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] int tls_port() const { return tls_port_; }
    // Writes a page below htdocs/; nginx reads it at each request.
    void page(std::string_view name, std::string_view content) const;

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Background> process_;
    int port_ = 0;
    int tls_port_ = 0;
};

}  // namespace harness
