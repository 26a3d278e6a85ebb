#include "testing/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/run.hpp"

namespace harness {

Background::Background(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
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

Server::Server(const std::vector<std::string>& argv) : process_(argv) {
    try {
        port_ = std::stoi(process_.first_line());
    } catch (const std::exception&) {
        port_ = 0;
    }
    if (port_ <= 0)
        throw std::runtime_error("the server " + argv.at(0) + " gave no port, but: " +
                                 process_.first_line());
}

std::string Server::url(std::string_view path, std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> httpd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QMP_SOURCE_DIR) + "/testing/httpd.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

SilentPort::SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) ||
        listen(fd_, 16) || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
        throw std::runtime_error("cannot open a silent port");
    port_ = ntohs(addr.sin_port);
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) close(fd_);
}

Certificate self_signed_certificate(const std::string& dir) {
    Certificate c{dir + "/cert.pem", dir + "/key.pem"};
    auto r = run("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                  "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                  c.key, "-out", c.cert});
    if (r.code != 0) throw std::runtime_error("openssl failed: " + r.err);
    return c;
}

}  // namespace harness
