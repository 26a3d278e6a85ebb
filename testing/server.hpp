// Servers that tests start on loopback: a program that listens on a free port
// of its own choosing and prints that port as its first line (testing/httpd.py
// is one), and a port that accepts connections and never answers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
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

// Starts argv and waits for the port on its first output line; the program
// is killed with the object (and with the test process, should that die).
class Server {
public:
    explicit Server(const std::vector<std::string>& argv);
    [[nodiscard]] int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port><path>"
    [[nodiscard]] std::string url(std::string_view path = "/", std::string_view scheme = "http") const;

private:
    Background process_;
    int port_ = 0;
};

// testing/httpd.py with its arguments (--routes FILE, --tls CERT KEY).
[[nodiscard]] std::vector<std::string> httpd(const std::vector<std::string>& args = {});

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

// A self-signed certificate for localhost and 127.0.0.1, made with openssl in
// `dir`: the paths of the certificate and the key.
struct Certificate {
    std::string cert;
    std::string key;
};
[[nodiscard]] Certificate self_signed_certificate(const std::string& dir);

}  // namespace harness
