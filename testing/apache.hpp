// The Apache httpd that tests of plugins reading its pages talk to:
// testing/apache.py, started on loopback once per ctest run by the fixture
// "apache" (CMakeLists.txt gives it to every test whose name contains
// "RealApache", and lets them run one at a time, since they count its
// workers and connections). What it serves is configured in testing/apache/*.conf.
//
// To run such a test outside ctest, start a server by hand and name its state
// file:  /usr/bin/python3 testing/apache.py start /tmp/apache.json
//        QMP_APACHE_STATE=/tmp/apache.json build-test/tests/plugin_tests --gtest_filter='*RealApache*'
#pragma once

#include <string>
#include <string_view>

namespace harness {

struct Apache {
    int port = 0;
    std::string root;  // the server's directory (ServerRoot, logs/, htdocs/)
    // "http://127.0.0.1:<port><path>"
    [[nodiscard]] std::string url(std::string_view path) const;
};

// The running server; throws when there is none (QMP_APACHE_STATE unset, or
// its file unreadable).
[[nodiscard]] const Apache& apache();

// A server of a test's own, started by testing/apache.py with the further
// configuration file `conf` (see QMP_APACHE_CONF there), without the feature
// files named in `without` (QMP_APACHE_WITHOUT), and stopped with the object;
// throws when it does not start.
class OwnApache {
public:
    explicit OwnApache(const std::string& conf, const std::string& without = "");
    ~OwnApache();
    OwnApache(const OwnApache&) = delete;
    OwnApache& operator=(const OwnApache&) = delete;
    [[nodiscard]] const Apache& server() const { return server_; }

private:
    std::string state_;
    Apache server_;
};

}  // namespace harness
