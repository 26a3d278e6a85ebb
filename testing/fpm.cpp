/*
 * Writes configurations for an FPM pool and an nginx in front of it, starts both as child
 * processes and clears them away again. The constructor works in a fixed order (directory, FPM,
 * nginx), and after each start await() polls the server's socket and the child process by turns.
 * The configurations, the socket, the logs and the documents lie below root_, so removing that
 * directory removes them together. A failed start must read the logs before shut_down() deletes
 * them. The constructor calls shut_down() itself then, because a constructor that throws gets no
 * destructor call.
 */
#include "testing/fpm.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/server.hpp"

namespace harness {
namespace {

// Absolute paths, because spawn() uses execv(), which does not search PATH.
constexpr const char* FPM = "/usr/sbin/php-fpm8.2";
constexpr const char* NGINX = "/usr/sbin/nginx";

// The FastCGI parameters nginx hands FPM; the script is the document below
// the root, the status and ping pages are known to FPM by their path.
constexpr const char* FASTCGI = R"(
            fastcgi_pass unix:{root}/fpm.sock;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_param REQUEST_URI $request_uri;
            fastcgi_param DOCUMENT_URI $document_uri;
            fastcgi_param DOCUMENT_ROOT $document_root;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param REMOTE_USER $remote_user;
            fastcgi_param SERVER_NAME $server_name;
            fastcgi_param SERVER_PORT $server_port;
            fastcgi_param HTTP_HOST $host;
)";

// "daemonize = no" keeps the FPM master the direct child of the test process, so the pid from
// spawn() is the one await() and stop() can wait for.
std::string fpm_conf(const std::string& root) {
    std::string conf = fmt::format(
        "[global]\npid = {0}/fpm.pid\nerror_log = {0}/fpm.log\ndaemonize = no\n\n"
        "[www]\nlisten = {0}/fpm.sock\npm = static\npm.max_children = 2\n"
        "pm.status_path = /fpm-status\nping.path = /fpm-ping\ncatch_workers_output = yes\n",
        root);
    // Started as root, FPM demands a user for the pool. Root as that user also needs
    // --allow-to-run-as-root, which the constructor adds under the same condition.
    if (geteuid() == 0) conf += "user = root\ngroup = root\n";
    return conf;
}

// The text goes through fmt, so nginx's own braces are doubled; "{{{2}" is one literal brace
// followed by the FastCGI block. The temp paths lie below {0}/tmp, which the constructor must
// create first, as nginx makes just the last folder of such a path.
std::string nginx_conf(const std::string& root, int port) {
    const std::string fastcgi = fmt::format(fmt::runtime(FASTCGI), fmt::arg("root", root));
    return fmt::format(
        "daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/nginx.log warn;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n    access_log off;\n"
        "    client_body_temp_path {0}/tmp/body;\n    fastcgi_temp_path {0}/tmp/fastcgi;\n"
        "    proxy_temp_path {0}/tmp/proxy;\n    uwsgi_temp_path {0}/tmp/uwsgi;\n    scgi_temp_path {0}/tmp/scgi;\n"
        "    server {{\n        listen 127.0.0.1:{1};\n        root {0}/htdocs;\n"
        "        location ~ ^/fpm-(status|ping)$ {{{2}        }}\n"
        "        location ~ \\.php$ {{{2}        }}\n    }}\n}}\n",
        root, port, fastcgi);
}

// Starts argv in a process group of its own, output to `log`; the group
// dies with the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Child and parent both set the group, so it exists whichever of them runs first, and
        // kill(-pid) in stop() has a group to reach.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl() took effect sends no death signal any more; the
        // changed parent pid shows this case.
        if (getppid() != parent) _exit(127);
        // Appending keeps the output of earlier nginx attempts, which share one file, for the
        // error message.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        // _exit() skips the exit handlers and stdio buffers inherited from the test process, which
        // are the parent's to run and flush.
        if (fd < 0 || null < 0) _exit(127);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Stops a process group: TERM, and KILL when it has not ended in 10 s.
void stop(pid_t pid) {
    // A server that was not started has pid -1; kill(-pid) would then signal process 1, and with
    // pid 0 the test's own group.
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 0 means still running. The loop also ends on -1, which comes when await() has already reaped
    // the child.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);  // workers that outlived their master
}

bool connects(const sockaddr* addr, socklen_t len, int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, addr, len) == 0;
    close(fd);
    return ok;
}

bool tcp_listening(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return connects(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_INET);
}

bool unix_listening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for a closing NUL, which the zeroed struct supplies: with Linux's 108
    // bytes the path may have 107.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    path.copy(addr.sun_path, path.size());
    return connects(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_UNIX);
}

// Waits up to 20 s for `ready`; false when `pid` ended first or time ran out.
template <typename Ready>
bool await(pid_t pid, Ready ready) {
    // Readiness is asked before the child's state. The waitpid() here reaps a child that ended, so
    // a failed start is noticed at once and not after 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string logs(const std::string& root) {
    std::string text;
    for (const char* name : {"fpm.out", "fpm.log", "nginx.out", "nginx.log"}) {
        // A log whose reading throws is left out: when FPM fails, nginx has not run yet and has no
        // logs.
        try {
            text += fmt::format("--- {}\n{}", name, read_file(root + "/" + name));
        } catch (const std::exception&) {
        }
    }
    return text;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The explicit flush brings a write error to light here, before a server is started on a
    // truncated configuration.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

PhpFpm::PhpFpm() {
    // /tmp keeps the socket path short.
    char tmpl[] = "/tmp/qmp-fpm-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // mkdtemp() creates the directory with mode 0700; 0755 lets processes of other users reach
    // what is inside.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    for (const char* d : {"/htdocs", "/tmp"}) std::filesystem::create_directory(root_ + d);
    write_file(root_ + "/fpm.conf", fpm_conf(root_));
    std::vector<std::string> fpm = {FPM, "--nodaemonize", "--fpm-config", root_ + "/fpm.conf"};
    if (geteuid() == 0) fpm.emplace_back("--allow-to-run-as-root");
    fpm_ = spawn(fpm, root_ + "/fpm.out");
    if (!await(fpm_, [&] { return unix_listening(root_ + "/fpm.sock"); })) {
        const std::string text = logs(root_);
        shut_down();
        throw std::runtime_error("php-fpm did not start:\n" + text);
    }
    for (int attempt = 0; attempt < 3 && nginx_ < 0; ++attempt) {  // another program may take the port first
        // Each attempt takes a new port and rewrites nginx.conf for it. nginx_ keeps -1 until an
        // attempt succeeds, which is what ends the loop and what the check below it tests.
        port_ = closed_port();
        write_file(root_ + "/nginx.conf", nginx_conf(root_, port_));
        const pid_t pid = spawn({NGINX, "-p", root_, "-c", root_ + "/nginx.conf", "-e", root_ + "/nginx.log"},
                                root_ + "/nginx.out");
        if (await(pid, [&] { return tcp_listening(port_); })) nginx_ = pid;
        else stop(pid);
    }
    if (nginx_ < 0) {
        const std::string text = logs(root_);
        shut_down();
        throw std::runtime_error("nginx did not start:\n" + text);
    }
}

PhpFpm::~PhpFpm() { shut_down(); }

// May run twice: the pids go back to -1 and root_ becomes empty, so a second call does nothing.
// The error code keeps remove_all() from throwing out of the destructor.
void PhpFpm::shut_down() {
    stop(nginx_);
    stop(fpm_);
    nginx_ = fpm_ = -1;
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        root_.clear();
    }
}

std::string PhpFpm::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace harness
