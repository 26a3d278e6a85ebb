// A real OpenSSH server on loopback for the tests of plugins that log in over
// SSH: Debian's sshd on a free port of 127.0.0.1 with a throw-away host key,
// in a mount namespace of its own whose /etc/passwd and /etc/shadow add one
// user, who logs in with a key or with a password. The host stays as it was.
#pragma once

#include <string>
#include <sys/types.h>

#include "testing/run.hpp"

namespace harness {

class Sshd {
public:
    // Starts sshd and returns once it takes connections; throws when it
    // cannot (sshd missing, no root).
    Sshd();
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    // One server for the whole test process, started on first use.
    static Sshd& shared();

    [[nodiscard]] int port() const { return port_; }
    // The user the server lets in, with its password and its private key
    // (the file ssh's -i takes).
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] const std::string& identity() const { return identity_; }
    // An ssh client configuration (-F) that trusts this server's host key
    // alone and reads no other configuration or known hosts.
    [[nodiscard]] const std::string& client_config() const { return client_config_; }
    // The same, but knowing no host key at all: ssh asks whether to trust
    // the server's key.
    [[nodiscard]] const std::string& unknown_host_config() const { return unknown_host_config_; }
    // What sshd logged so far.
    [[nodiscard]] std::string log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string user_ = "monitor";
    std::string password_ = "s3cret pass 'with' \"quotes\" $HOME";
    std::string identity_;
    std::string client_config_;
    std::string unknown_host_config_;
};

}  // namespace harness
