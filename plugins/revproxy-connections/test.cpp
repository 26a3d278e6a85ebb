#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

constexpr const char* PLUGIN = "revproxy-connections";

// A stub status page as nginx writes it (blanks at the line ends included).
std::string page(const std::string& active, const std::string& counters, const std::string& states) {
    return "Active connections: " + active + " \nserver accepts handled requests\n " + counters + " \n" + states +
           " \n";
}

std::string perfdata(const std::string& accepted, const std::string& active, const std::string& handled,
                     const std::string& reading, const std::string& waiting, const std::string& writing,
                     const std::string& requests, const std::string& per_conn, const std::string& thresholds = "460;486") {
    return "'nginx_connections_accepted'=" + accepted + "c;;;0; 'nginx_connections_active'=" + active + ";" +
           thresholds + ";0; 'nginx_connections_handled'=" + handled + "c;;;0; 'nginx_connections_reading'=" +
           reading + ";;;0; 'nginx_connections_waiting'=" + waiting + ";;;0; 'nginx_connections_writing'=" +
           writing + ";;;0; 'nginx_http_requests_total'=" + requests + "c;;;0; 'nginx_requests_per_connection'=" +
           per_conn + ";;;0;\n";
}

TEST(RevproxyConnections, JudgesPages) {
    harness::TempDir dir;
    const std::string plain = dir.write("plain.txt", page("2", "100 100 250", "Reading: 0 Writing: 1 Waiting: 1")) + ",,0";
    const std::string limited = dir.write("limited.txt", page("3", "100 99 150", "Reading: 1 Writing: 1 Waiting: 1")) + ",,0";
    const std::string busy = dir.write("busy.txt", page("460", "1200 1200 3000", "Reading: 2 Writing: 8 Waiting: 450")) + ",,0";
    const harness::Case cases[] = {
        {"ok, singular nouns for a count of 1",
         {"--test", plain},
         "2 active concurrent conns; 100.0 accepted conns, 100.0 handled conns, 250.0 reqs; 2.5 req per conn; "
         "currently 0 receiving reqs, 1 sending response, 1 keep-alive conn|" +
             perfdata("100", "2", "100", "0", "1", "1", "250", "2.5"),
         0},
        {"accepted more than handled warns with few connections",
         {"--test", limited},
         "Some resource limits have been reached (for example, the worker_connections limit). 3 active concurrent "
         "conns; 100.0 accepted conns, 99.0 handled conns, 150.0 reqs; 1.5 req per conn; currently 1 receiving req, "
         "1 sending response, 1 keep-alive conn|" +
             perfdata("100", "3", "99", "1", "1", "1", "150", "1.5"),
         1},
        {"exactly the default warning",
         {"--test", busy},
         "460 active concurrent conns [WARNING]; 1.2K accepted conns, 1.2K handled conns, 3.0K reqs; 2.5 req per "
         "conn; currently 2 receiving reqs, 8 sending responses, 450 keep-alive conns|" +
             perfdata("1200", "460", "1200", "2", "450", "8", "3000", "2.5"),
         1},
        {"critical, always ok",
         {"--test", busy, "-w", "100", "--critical", "400", "--always-ok"},
         "460 active concurrent conns [CRITICAL]; 1.2K accepted conns, 1.2K handled conns, 3.0K reqs; 2.5 req per "
         "conn; currently 2 receiving reqs, 8 sending responses, 450 keep-alive conns (always ok)|" +
             perfdata("1200", "460", "1200", "2", "450", "8", "3000", "2.5", "100;400"),
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(RevproxyConnections, UnparsablePagesEndUnknown) {
    harness::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"too few lines", "Active connections: 1 \nserver accepts handled requests\n"},
        {"handled 0", page("0", "0 0 0", "Reading: 0 Writing: 0 Waiting: 0")},
        {"not a number", page("x", "1 1 1", "Reading: 0 Writing: 0 Waiting: 0")},
        {"short counter line", page("1", "1 1", "Reading: 0 Writing: 0 Waiting: 0")},
        {"an HTML page", "<html>\n<body>\n<h1>Welcome</h1>\n</body>\n</html>\n"},
    };
    for (const auto& [name, text] : pages) {
        const auto r = harness::run_plugin(
            PLUGIN, {"--test", dir.write("page.txt", text) + ",,0", "--url", "http://u:secret@nginx/status"});
        EXPECT_EQ(r.code, 3) << name;
        EXPECT_TRUE(r.out.starts_with("Got no valuable response from http://u:********@nginx/status.\n\n"))
            << name << ": " << r.out;
    }
}

TEST(RevproxyConnections, RefusesOtherSchemes) {
    harness::check_case(PLUGIN, {"ftp url", {"--url", "ftp://localhost/status"},
                                 "--url parameter has to start with \"http://\" or https://\".\n", 3});
}

}  // namespace

namespace {

// Debian's nginx in the foreground, one process, serving its basic status
// page on a loopback port.
class RealNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx_ = new harness::Nginx("    location = /basic_status { stub_status; }"); }
    static void TearDownTestSuite() { delete nginx_; }
    static std::string url() { return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/basic_status"; }

    static inline harness::Nginx* nginx_ = nullptr;
};

TEST_F(RealNginx, ReadsTheStatusPage) {
    const auto first = harness::run_plugin(PLUGIN, {"--url", url()});
    EXPECT_EQ(first.code, 0) << first.out;
    // The plugin's own request is the one active connection, being answered.
    EXPECT_TRUE(first.out.starts_with("1 active concurrent conn; ")) << first.out;
    EXPECT_NE(first.out.find("; currently 0 receiving reqs, 1 sending response, 0 keep-alive conns|"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("'nginx_connections_active'=1;460;486;0;"), std::string::npos) << first.out;

    const auto warned = harness::run_plugin(PLUGIN, {"-u", url(), "-w", "1", "-c", "5"});
    EXPECT_EQ(warned.code, 1) << warned.out;
    EXPECT_TRUE(warned.out.starts_with("1 active concurrent conn [WARNING]; ")) << warned.out;
}

TEST_F(RealNginx, OtherPagesAndErrors) {
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx_->port());
    const auto missing = harness::run_plugin(PLUGIN, {"--url", base + "/nothing"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.out, "HTTP error \"404 Not Found\" while fetching " + base + "/nothing\n");
    const auto refused = harness::run_plugin(
        PLUGIN, {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/basic_status"});
    EXPECT_EQ(refused.code, 3) << refused.out;
}

}  // namespace
