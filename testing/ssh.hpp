// A real OpenSSH server on loopback for the tests of plugins that log in over
// SSH: Debian's sshd on a free port of 127.0.0.1 with a throw-away host key,
// in a mount namespace of its own whose /etc/passwd and /etc/shadow add one
// user (or a few), who logs in with a key or with a password. The host stays
// as it was.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

#include "testing/run.hpp"

namespace harness {

class Sshd {
public:
    struct Options {
        // The users the server knows, all with the same password; the first
        // one also logs in with the key identity() names.
        std::vector<std::string> users{"monitor"};
        std::string password = "s3cret pass 'with' \"quotes\" $HOME";
        // A program run in place of whatever command a login asks for
        // (sshd's ForceCommand; it finds that in SSH_ORIGINAL_COMMAND).
        std::string force_command;
    };

    // Starts sshd and returns once it takes connections; throws when it
    // cannot (sshd missing, no root).
    Sshd() : Sshd(Options{}) {}
    explicit Sshd(Options options);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    // One server for the whole test process, started on first use.
    static Sshd& shared();

    [[nodiscard]] int port() const { return port_; }
    // The user the server lets in, with its password and its private key
    // (the file ssh's -i takes).
    [[nodiscard]] const std::string& user() const { return options_.users.front(); }
    [[nodiscard]] const std::string& password() const { return options_.password; }
    [[nodiscard]] const std::string& identity() const { return identity_; }
    // An ssh client configuration (-F) that trusts this server's host key
    // alone and reads no other configuration or known hosts.
    [[nodiscard]] const std::string& client_config() const { return client_config_; }
    // The same, but knowing no host key at all: ssh asks whether to trust
    // the server's key.
    [[nodiscard]] const std::string& unknown_host_config() const { return unknown_host_config_; }
    // The known-hosts file holding this server's host key.
    [[nodiscard]] std::string known_hosts() const { return dir_.path() + "/known_hosts"; }
    // What sshd logged so far.
    [[nodiscard]] std::string log() const;

private:
    Options options_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string identity_;
    std::string client_config_;
    std::string unknown_host_config_;
};

}  // namespace harness
