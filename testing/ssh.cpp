/*
 * Starts a real sshd on loopback for tests, with users of its own that the host's account files
 * never see. The Sshd constructor puts keys, extended copies of the passwd and shadow files, and
 * server and client configs in a temporary folder, then forks unshare, which mounts the copies
 * over the system's files and runs sshd. It returns only once the port takes connections; the
 * destructor kills the process. Reading /etc/shadow and mounting need root.
 */
#include "testing/ssh.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/server.hpp"

namespace harness {

namespace {

constexpr int USER_ID = 4242;

std::string must_run(const std::string& path, const std::vector<std::string>& args, const std::string& input = {}) {
    auto r = run(path, args, {.stdin_text = input});
    if (r.code != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}{}", path, r.code, r.out, r.err));
    return r.out;
}

bool takes_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

Sshd::Sshd(Options options) : options_(std::move(options)) {
    if (options_.users.empty()) throw std::invalid_argument("Sshd needs at least one user");
    const std::string& d = dir_.path();
    // sshd reads the authorized keys as the user, who must pass through.
    chmod(d.c_str(), 0711);
    must_run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
    must_run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/client_key"});
    identity_ = d + "/client_key";
    // %u in the config below expands to the login name, so only the user with this file can log in
    // by key; the others need the password.
    dir_.write("authorized_keys/" + user(), read_file(identity_ + ".pub"));

    // openssl ends its output with a line break, which would split the shadow line. The password
    // goes in on stdin and so stays out of the argument list.
    const std::string hash(
        lib::txt::strip(must_run("/usr/bin/openssl", {"passwd", "-6", "-stdin"}, options_.password)));
    // The copies stand in for the whole files, so the system's own entries are kept in front of
    // the test users, whose ids count up: two users get 4242 and 4243.
    std::string passwd_lines = read_file("/etc/passwd"), shadow_lines = read_file("/etc/shadow");
    int id = USER_ID;
    for (const auto& name : options_.users) {
        passwd_lines += fmt::format("{}:x:{}:{}::/:/bin/sh\n", name, id, id);
        shadow_lines += fmt::format("{}:{}:19000:0:99999:7:::\n", name, hash);
        ++id;
    }
    const std::string passwd = dir_.write("passwd", passwd_lines);
    const std::string shadow = dir_.write("shadow", shadow_lines, 0600);

    port_ = closed_port();
    const std::string config = dir_.write("sshd_config", fmt::format(R"(ListenAddress 127.0.0.1
Port {port}
HostKey {d}/host_key
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile {d}/authorized_keys/%u
StrictModes no
PermitRootLogin no
UseDNS no
MaxStartups 100
LogLevel VERBOSE
{force}
)", fmt::arg("port", port_), fmt::arg("d", d),
        fmt::arg("force", options_.force_command.empty() ? "" : "ForceCommand " + options_.force_command)));

    const std::string host_key = read_file(d + "/host_key.pub");
    dir_.write("known_hosts", fmt::format("[127.0.0.1]:{} {}", port_, host_key));
    dir_.write("no_known_hosts", "");
    // The first of the two configs finds the host key in its list and connects without a question;
    // the second has an empty list, so this host is unknown to it.
    auto client = [&](const char* known_hosts, const char* checking) {
        return fmt::format(R"(Host *
    UserKnownHostsFile {d}/{known}
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking {checking}
    UpdateHostKeys no
    LogLevel ERROR
)", fmt::arg("d", d), fmt::arg("known", known_hosts), fmt::arg("checking", checking));
    };
    client_config_ = dir_.write("ssh_config", client("known_hosts", "yes"));
    unknown_host_config_ = dir_.write("ssh_config_unknown_host", client("no_known_hosts", "ask"));

    // sshd in mount and process namespaces of its own in which the two files
    // stand over the system's and /run and /var/log are fresh, so neither
    // /run/sshd nor a login record (a refused password writes one to btmp)
    // lands on the host; killing unshare ends everything in the namespace.
    const std::string script = fmt::format(
        "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && mount -t tmpfs tmpfs /var/log && : > /var/log/btmp && "
        "mount --bind {passwd} /etc/passwd && mount --bind {shadow} /etc/shadow && "
        "exec /usr/sbin/sshd -D -E {d}/sshd.log -f {config}",
        fmt::arg("passwd", passwd), fmt::arg("shadow", shadow), fmt::arg("d", d), fmt::arg("config", config));
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // -p takes effect only for children, hence -f; private propagation keeps the mounts from
        // reaching the host.
        execl("/usr/bin/unshare", "unshare", "-m", "-p", "-f", "--kill-child", "--propagation", "private", "/bin/sh",
              "-c", script.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!takes_connections(port_)) {
        int status = 0;
        // Catches an early end at once instead of at the deadline. waitpid has reaped the child,
        // so pid_ is cleared.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("sshd ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run for an object whose constructor throws, so the child has
            // to be killed and reaped here.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("sshd did not listen: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Sshd::~Sshd() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Sshd& Sshd::shared() {
    // Started by the first call and kept until the process exits; after a throwing constructor the
    // next call tries again.
    static Sshd server;
    return server;
}

std::string Sshd::log() const {
    try {
        return read_file(dir_.path() + "/sshd.log");
    } catch (const std::exception&) {
        // The constructor puts this text into its error messages; a throw over a log that was
        // never written would hide the real cause.
        return {};
    }
}

}  // namespace harness
