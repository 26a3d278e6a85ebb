#include "testing/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace harness {

namespace {

struct Bound {
    int fd;
    int port;
};

// A TCP socket on a port of 127.0.0.1 the kernel picks; it listens with
// `backlog` unless that is 0. Throws `what` when it cannot be had.
Bound loopback_socket(int backlog, const char* what) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for any free port, so getsockname has to come after bind
    // to learn which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) || (backlog > 0 && ::listen(fd, backlog)) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(what);
    }
    return {fd, ntohs(addr.sin_port)};
}

}  // namespace

Background::Background(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // Taken before the fork: the death signal covers only a parent that dies after prctl, so the
    // child compares getppid with this value to notice one that died earlier.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // With this copy open, the read below would never see the end of a helper that exits without a
    // line break; now it returns 0 and first_line_ keeps what came.
    close(out[1]);
    char c;
    while (true) {
        ssize_t n = read(out[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        first_line_ += c;
    }
    close(out[0]);
}

Background::~Background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

RawPeer::RawPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    const auto [fd, port] = loopback_socket(8, "cannot listen on loopback");
    listener_ = fd;
    port_ = port;
    ::signal(SIGPIPE, SIG_IGN);
    // Started last, because the loop uses listener_ and serve_. A callback that does not return
    // holds up the next connection and the join in the destructor; accept4 fails once the listener
    // is shut down, which ends the thread.
    thread_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            serve_(fd);
            ::close(fd);
        }
    });
}

RawPeer::~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    // Close comes after the join, otherwise the descriptor number could be reused while the thread
    // still accepts on it.
    thread_.join();
    ::close(listener_);
}

std::string RawPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Reads single bytes, so nothing behind the blank line is consumed: what a client sends right
// after it stays in the socket for relay.
std::string read_head(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(std::size_t(n));
    }
}

namespace {

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    // The range check is on the int because the cast above wraps: 70000 would become 4464. It also
    // turns away the 0 that atoi returns for text that is no number.
    if (fd >= 0 && port > 0 && port < 65536 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Carries bytes both ways until one side ends (or is silent for 5 s), then
// closes `up`.
void relay(int fd, int up) {
    pollfd both[] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buffer[16384];
    while (::poll(both, 2, 5000) > 0) {
        // A hang-up or error sets revents too; recv then hands out what is left, and after that
        // its 0 or -1 ends the loop.
        const bool from_client = both[0].revents != 0;
        const ssize_t n = ::recv(from_client ? fd : up, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        send_all(from_client ? up : fd, std::string_view(buffer, std::size_t(n)));
    }
    ::close(up);
}

// Exactly `size` bytes from `fd`, or none.
std::optional<std::string> read_exactly(int fd, std::size_t size) {
    std::string out(size, '\0');
    // recv may return less than asked, so this collects until full. A size of 0 skips the loop and
    // gives an empty string, which still counts as read.
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
        if (n <= 0) return std::nullopt;
        got += std::size_t(n);
    }
    return out;
}

// The target of a SOCKS5 CONNECT request ("<host>:<port>") after the
// greeting, or none for anything else.
std::optional<std::string> socks5_target(int fd) {
    const auto greeting = read_exactly(fd, 2);
    if (!greeting || (*greeting)[0] != 5 || !read_exactly(fd, std::uint8_t((*greeting)[1]))) return std::nullopt;
    send_all(fd, std::string_view("\x05\x00", 2));  // no authentication
    const auto request = read_exactly(fd, 4);
    if (!request || (*request)[0] != 5 || (*request)[1] != 1) return std::nullopt;
    std::optional<std::string> host;
    char text[INET6_ADDRSTRLEN] = {};
    // Address types: 1 is four IPv4 bytes, 3 a length byte and a name, 4 sixteen IPv6 bytes.
    // Another type leaves host empty, and the request is dropped.
    switch ((*request)[3]) {
        case 1:
            if (const auto a = read_exactly(fd, 4)) host = ::inet_ntop(AF_INET, a->data(), text, sizeof text);
            break;
        case 3:
            if (const auto length = read_exactly(fd, 1)) host = read_exactly(fd, std::uint8_t((*length)[0]));
            break;
        case 4:
            if (const auto a = read_exactly(fd, 16))
                host = "[" + std::string(::inet_ntop(AF_INET6, a->data(), text, sizeof text)) + "]";
            break;
    }
    const auto port = host ? read_exactly(fd, 2) : std::nullopt;
    if (!port) return std::nullopt;
    // High byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080. The casts matter where char is signed,
    // since 0x90 would count as -112.
    return *host + ":" + std::to_string(std::uint8_t((*port)[0]) * 256 + std::uint8_t((*port)[1]));
}

}  // namespace

// peer_ is declared after mutex_ and heads_, so its thread starts when they exist and is joined
// before they are destroyed. SocksProxy relies on the same order.
ConnectProxy::ConnectProxy(int refuse_with)
    : peer_([this, refuse_with](int fd) {
          const std::string head = read_head(fd);
          {
              // Noted before the answer goes out, so a client that has its reply finds its head in
              // heads().
              std::lock_guard lock(mutex_);
              heads_.push_back(head);
          }
          if (refuse_with) {
              send_all(fd, "HTTP/1.1 " + std::to_string(refuse_with) + " Refused\r\nContent-Length: 0\r\n\r\n");
              return;
          }
          // "CONNECT " is 8 characters, so the search finds the space behind the target: "CONNECT
          // a.test:8443 HTTP/1.1" gives "CONNECT a.test:8443", and the last colon leads to 8443.
          const std::string target = head.substr(0, head.find(' ', 8));
          const auto colon = target.rfind(':');
          const int up = head.starts_with("CONNECT ") && colon != std::string::npos
                             ? connect_loopback(std::atoi(target.c_str() + colon + 1))
                             : -1;
          if (up < 0) {
              send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
              return;
          }
          send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
          relay(fd, up);
      }) {}

std::string ConnectProxy::url() const { return "http://" + authority(); }

std::string ConnectProxy::authority() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

std::vector<std::string> ConnectProxy::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

SocksProxy::SocksProxy()
    : peer_([this](int fd) {
          const auto target = socks5_target(fd);
          if (!target) return;
          {
              std::lock_guard lock(mutex_);
              targets_.push_back(*target);
          }
          const int up = connect_loopback(std::atoi(target->c_str() + target->rfind(':') + 1));
          // Succeeded, or the connection was refused; the bound address is
          // never looked at.
          send_all(fd, std::string_view(up >= 0 ? "\x05\x00\x00\x01\0\0\0\0\0\0" : "\x05\x05\x00\x01\0\0\0\0\0\0", 10));
          if (up >= 0) relay(fd, up);
      }) {}

std::string SocksProxy::url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(peer_.port());
}

std::vector<std::string> SocksProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

SilentPort::SilentPort() {
    const auto [fd, port] = loopback_socket(16, "cannot open a silent port");
    fd_ = fd;
    port_ = port;
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) close(fd_);
}

int closed_port() {
    SilentPort bound;
    return bound.port();
}

RefusingPort::RefusingPort() {
    const auto [fd, port] = loopback_socket(0, "cannot hold a refusing port");
    fd_ = fd;
    port_ = port;
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

bool wait_listening(int port, int seconds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // 50 tries a second with 20 ms between them: 10 seconds allow 500 tries, and 0 seconds none.
    for (int tries = 0; tries < seconds * 50; ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (up) return true;
        usleep(20000);
    }
    return false;
}

Nginx::Nginx(std::string_view locations, bool tls) : dir_(std::make_unique<TempDir>()) {
    port_ = closed_port();
    if (tls) tls_port_ = closed_port();
    const std::string root = dir_->path();
    std::string listen = "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    if (tls) {
        const auto& server = TestCa::shared().server();
        listen += "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " + server.cert +
                  ";\n    ssl_certificate_key " + server.key + ";\n";
    }
    const std::string conf = dir_->write(
        "nginx.conf",
        "worker_processes 1;\npid " + root + "/nginx.pid;\nerror_log " + root + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " + root + "/body;\n  proxy_temp_path " + root + "/proxy;\n"
        "  fastcgi_temp_path " + root + "/fastcgi;\n  uwsgi_temp_path " + root + "/uwsgi;\n"
        "  scgi_temp_path " + root + "/scgi;\n  types { text/html html; }\n"
        "  server {\n" + listen + "    root " + root + "/htdocs;\n" + std::string(locations) + "\n  }\n}\n");
    // Background waits for a first line, which the echo supplies. exec then puts nginx in the
    // shell's place under the same pid, and without a master the one kill in ~Background ends it.
    process_ = std::make_unique<Background>(std::vector<std::string>{
        "/bin/sh", "-c",
        "echo started; exec /usr/sbin/nginx -p " + root + " -e " + root + "/error.log -c " + conf +
            " -g 'daemon off; master_process off;'"});
    if (!wait_listening(port_) || (tls && !wait_listening(tls_port_)))
        throw std::runtime_error("nginx did not start");
}

// Defined here, where TempDir is complete. process_ is declared after dir_, so nginx is killed
// before its folder object goes.
Nginx::~Nginx() = default;

void Nginx::page(std::string_view name, std::string_view content) const {
    (void)dir_->write("htdocs/" + std::string(name), content);
}

}  // namespace harness
