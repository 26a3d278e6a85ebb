// Debian's php8.2-fpm behind an nginx of the test's own, for the tests of
// the programs that read FPM's status and ping pages and PHP pages served
// through it. Both run in a fresh directory under /tmp and are stopped with
// the object (a suite starts one in SetUpTestSuite):
//   - FPM: one pool of two static workers on a UNIX socket, status page
//     "/fpm-status" (pm.status_path), ping page "/fpm-ping" (ping.path,
//     answer "pong"), php.ini of Debian's FPM with its modules (Opcache);
//   - nginx: in the foreground without a master process on 127.0.0.1 at a
//     free port, handing those two paths and every *.php to FPM; documents
//     come from htdocs().
// A start that fails throws with the servers' logs.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace harness {

class PhpFpm {
public:
    PhpFpm();
    ~PhpFpm();
    PhpFpm(const PhpFpm&) = delete;
    PhpFpm& operator=(const PhpFpm&) = delete;
    // "http://127.0.0.1:<port><path>"
    [[nodiscard]] std::string url(std::string_view path) const;
    // The document root; pages put there are served at once.
    [[nodiscard]] std::string htdocs() const { return root_ + "/htdocs"; }
    [[nodiscard]] const std::string& root() const { return root_; }

private:
    void shut_down();

    std::string root_;
    int port_ = 0;
    pid_t fpm_ = -1;
    pid_t nginx_ = -1;
};

}  // namespace harness
