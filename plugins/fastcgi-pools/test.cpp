// "status.json" is the full status page of a pool with an idle process, a
// process serving an upload with a long query, and the process serving the
// status request itself; the scripted HTTP server answers it at
// /fpm-status?json&full. FpmStatusPage asks Debian's php-fpm behind nginx while a
// page of its own waits on a FIFO, so one worker is serving a request.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fpm.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

const char* const PLUGIN = "fastcgi-pools";

// Gives each test a directory of its own and a way to vary the stored status page by a few
// members, so a case names only what differs from a healthy pool.
class FastcgiPools : public ::testing::Test {
protected:
    harness::TempDir dir;
    // Numbers the files that canned() writes. The case arrays are built completely before the
    // first case runs, so with one fixed name every case would read the file written last.
    int files = 0;
    // The fixture with members replaced, as canned output.
    std::vector<std::string> canned(const nlohmann::ordered_json& changes, std::vector<std::string> more = {}) {
        // Parsed anew on each call, so the changes of one case do not carry over into the next.
        auto status = nlohmann::ordered_json::parse(harness::read_file(harness::fixture(PLUGIN, "status.json")));
        // A null in `changes` removes the member, which is how the cases describe a pool that does
        // not report it; any other value replaces or adds one.
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null()) status.erase(key);
            else status[key] = value;
        }
        // The path goes in front and the case's own options follow. ",,0" completes the --test
        // argument, whose first field is the file.
        more.insert(more.begin(),
                    {"--test", dir.write(std::to_string(++files) + ".json", status.dump()) + ",,0"});
        return more;
    }
};

// The table for the one process that qualifies: the idle one and the one serving the status
// request are missing. Its URI is cut to 80 characters, the 17 of "/upload.php?name=" and 63 times
// "a", followed by the three dots.
const std::string TABLE =
    "PID ! State   ! Process Start                   ! Reqs ! LastReqDur ! LastMthd ! LastContLen ! Last Request URI"
    "                                                                    ! Script              ! AuthUser \n"
    "----+---------+---------------------------------+------+------------+----------+-------------+----------------"
    "---------------------------------------------------------------------+---------------------+----------\n"
    "102 ! Running ! 2023-11-14 22:15:00 (1D 2h ago) ! 7    ! 2s 500ms   ! POST     ! 2.0KiB      ! "
    "/upload.php?name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... ! /var/www/upload.php ! alice"
    "    \n\nFor details, see https://www.php.net/manual/en/fpm.status.php";
// The part of the first line that is the same in all cases. It shows 12345 connections as 12.3K,
// and the 93784 seconds since the start, which are 1 day, 2 hours, 3 minutes and 4 seconds, by
// their two largest units.
const std::string UP = "12.3K connections, 4 processes (2 active, 2 idle), Up 1D 2h (since 2023-11-14 22:13:20)";

// Builds the performance data around the figures that the cases change. `len` appears twice, as
// the maximum of the queue and as a value of its own. `slow` is a complete item with a space at
// its end, or empty when the pool reports no count; `use` comes without its percent sign.
std::string perf(const std::string& queue, const std::string& len, const std::string& max_children,
                 const std::string& slow, const std::string& use) {
    return "|'accepted conn'=12345c;;;0; 'active processes'=2;;;0;4 'idle processes'=2;;;0;4 'listen queue'=" + queue +
           ";;;0;" + len + " 'listen queue len'=" + len + ";;;0; 'max children reached'=" + max_children + ";;;0; " +
           slow + "'start since'=93784s;;;0; 'queue usage'=" + use + "%;80;90;0;100\n";
}

TEST_F(FastcgiPools, StatusPage) {
    harness::HttpServer fpm{{.routes = {harness::fixture(PLUGIN, "")}}};
    harness::check_case(PLUGIN, {"served page, own request left out of the table", {"--url", fpm.url("/fpm-status")},
                                 "Pool www (dynamic): " + UP + "\n\n" + TABLE +
                                     perf("0", "128", "0", "'slow requests'=0;1;100;0; ", "0.0"),
                                 0});
    ASSERT_EQ(fpm.requests().size(), 1U);
    // The query must have been added to the plain URL given with --url.
    EXPECT_EQ(fpm.requests()[0].target, "/fpm-status?json&full");
}

TEST_F(FastcgiPools, Judging) {
    // Yields no table for two different reasons: the first process is idle, the second is the
    // plugin's own request. Neither has the other members of a process, which works because both
    // are skipped before those are read.
    const nlohmann::ordered_json only_idle = nlohmann::ordered_json::array(
        {{{"pid", 1}, {"state", "Idle"}, {"request uri", "/"}},
         {{"pid", 2}, {"state", "Running"}, {"request uri", "/fpm-status?json&full"}}});
    // Several cases sit exactly on a limit: 9 of 10 is 90.0% and already CRIT, 1 slow request is
    // WARN and 100 are CRIT. With a queue of length 0 the waiting request is still reported, but
    // the use is 0.0% and the state OK. Removing "processes" altogether must leave out the table
    // just like a list without a qualifying process.
    const Case cases[] = {
        {"queue at 90%: CRIT", canned({{"listen queue", 9}, {"listen queue len", 10}, {"processes", only_idle}}),
         "Pool www (dynamic): 9/10 reqs waiting for a free process in listen queue (90.0%) [CRITICAL], " + UP +
             perf("9", "10", "0", "'slow requests'=0;1;100;0; ", "90.0"),
         2},
        {"one request in a queue of length 0", canned({{"listen queue", 1}, {"listen queue len", 0}, {"processes", only_idle}}),
         "Pool www (dynamic): 1/0 req waiting for a free process in listen queue (0.0%), " + UP +
             perf("1", "0", "0", "'slow requests'=0;1;100;0; ", "0.0"),
         0},
        {"max children reached", canned({{"max children reached", 2}, {"processes", only_idle}}),
         "Pool www (dynamic): \"max children\" was reached at least once [WARNING], " + UP +
             perf("0", "128", "2", "'slow requests'=0;1;100;0; ", "0.0"),
         1},
        {"one slow request", canned({{"slow requests", 1}, {"processes", only_idle}}),
         "Pool www (dynamic): 1 slow req has hit the configured `request_slowlog_timeout` [WARNING], " + UP +
             perf("0", "128", "0", "'slow requests'=1;1;100;0; ", "0.0"),
         1},
        {"100 slow requests", canned({{"slow requests", 100}, {"processes", nullptr}}),
         "Pool www (dynamic): 100 slow reqs have hit the configured `request_slowlog_timeout` [CRITICAL], " + UP +
             perf("0", "128", "0", "'slow requests'=100;1;100;0; ", "0.0"),
         2},
        {"no slow-request count", canned({{"slow requests", nullptr}, {"processes", nullptr}}, {"--always-ok"}),
         "Pool www (dynamic): " + UP + " (always ok)" + perf("0", "128", "0", "", "0.0"), 0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST_F(FastcgiPools, Failures) {
    // Here the first field of --test is the answer itself and not a file.
    const auto not_json = harness::run_plugin(PLUGIN, {"--test", "<html>busy</html>,,0"});
    EXPECT_EQ(not_json.code, 3);
    EXPECT_TRUE(not_json.out.starts_with("ValueError: No JSON object could be decoded\n")) << not_json.out;
    // The listen queue is needed for judging, so a page without it must end in UNKNOWN and name
    // the member, not pass as an empty queue.
    const auto missing = harness::run_plugin(PLUGIN, canned({{"listen queue", nullptr}}));
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("listen queue"), std::string::npos) << missing.out;
    const auto refused = harness::run_plugin(
        PLUGIN, {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/fpm-status"});
    // A refused connection must give UNKNOWN, not a state derived from missing figures.
    EXPECT_EQ(refused.code, 3);
}

// Runs against a real pool of two workers, started once for the suite. A page that waits on a FIFO
// lets the test hold one worker busy for as long as it needs.
class FpmStatusPage : public ::testing::Test {
protected:
    static inline std::unique_ptr<harness::PhpFpm> fpm;
    static void SetUpTestSuite() {
        fpm = std::make_unique<harness::PhpFpm>();
        // The FIFO has to exist before the page is requested, because the page only opens it.
        ASSERT_EQ(mkfifo((fpm->root() + "/hold").c_str(), 0600), 0);
        // Reads one byte from the FIFO: the request lasts until the test writes it.
        std::FILE* page = std::fopen((fpm->htdocs() + "/hold.php").c_str(), "w");
        ASSERT_NE(page, nullptr);
        // Opening a FIFO for reading waits for a writer, and fread then waits for the byte. The
        // worker is therefore busy from the request until the test writes.
        std::fputs(("<?php $f = fopen('" + fpm->root() + "/hold', 'r'); fread($f, 1); echo 'done';\n").c_str(), page);
        std::fclose(page);
    }
    static void TearDownTestSuite() { fpm.reset(); }
};

// Sends a request to nginx and leaves the connection open; the descriptor.
int send_request(int port, const std::string& target) {
    // Closed on exec, so that a program started while the request is pending does not inherit the
    // connection.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // EXPECT and not ASSERT, here and below: the ASSERT macros return without a value and so
    // cannot be used in a function that returns int.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With HTTP/1.0 the server closes the connection after its answer and does not send it in
    // chunks. The caller needs both: it reads until the end of the stream and expects the body to
    // end in plain "done".
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return fd;
}

// Holds one worker with the waiting page, checks the plugin's output, releases the worker and
// checks again. The order matters: the first check is only meaningful while the page is known to
// wait.
TEST_F(FpmStatusPage, ServingAndIdle) {
    const std::string url = fpm->url("/fpm-status");
    // Takes the text after the last colon; stoi stops at the slash, so "8080/fpm-status" gives
    // 8080.
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    // The query makes this request easy to find in the table and differs from the plugin's own, so
    // the row is not skipped.
    const int request = send_request(port, "/hold.php?upload=1");
    // Opening the FIFO for writing succeeds once the page has it open for reading.
    int fifo = -1;
    // With O_NONBLOCK, opening for writing fails as long as nobody reads, instead of blocking the
    // test. 2000 tries with 5 ms between them allow the page about 10 seconds.
    for (int i = 0; i < 2000 && fifo < 0; ++i) {
        fifo = open((fpm->root() + "/hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) usleep(5000);
    }
    // Without a writer there is nothing to release the page with, so the test stops here.
    ASSERT_GE(fifo, 0) << "the page never opened the FIFO";

    const auto busy = harness::run_plugin(PLUGIN, {"--url", url});
    // Both workers are busy now, one with the waiting page and one with the status request. That
    // alone is no reason for a warning.
    EXPECT_EQ(busy.code, 0) << busy.out;
    EXPECT_TRUE(std::regex_search(
        busy.out, std::regex("^Pool www \\(static\\): [0-9.]+ connections, 2 processes \\(2 active, 0 idle\\), "
                             "Up [0-9a-z ]* \\(since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\)\n\n"
                             "PID +! State +! Process Start +! Reqs +! LastReqDur +! LastMthd +! LastContLen +! "
                             "Last Request URI +! Script +! AuthUser \n-+\\+")))
        << busy.out;
    // The page's worker is in the table, the worker serving the status page is not.
    EXPECT_TRUE(std::regex_search(busy.out, std::regex("\n[0-9]+ +! Running ! [-0-9]+ [0-9:]+ \\([0-9a-z ]* ago\\) "
                                                       "! [0-9]+ +! [0-9a-z ]+ ! GET +! - +! /hold.php\\?upload=1 +! " +
                                                       fpm->htdocs() + "/hold.php ! - +\n")))
        << busy.out;
    // The status request must not appear anywhere in the output, neither as a row nor in the text.
    EXPECT_EQ(busy.out.find("fpm-status"), std::string::npos) << busy.out;
    EXPECT_NE(busy.out.find("\n\nFor details, see https://www.php.net/manual/en/fpm.status.php|"), std::string::npos)
        << busy.out;
    // The total of 2 is the maximum of both items, and 2 active plus 0 idle add up to it.
    EXPECT_NE(busy.out.find(" 'active processes'=2;;;0;2 'idle processes'=0;;;0;2 'listen queue'=0;;;0;"),
              std::string::npos)
        << busy.out;

    // One byte is all that fread asks for; the page then prints "done" and its worker becomes
    // free.
    ASSERT_EQ(write(fifo, "x", 1), 1);
    close(fifo);
    std::string answer;
    char buffer[512];
    // Reads until the server closes the connection, so the page has finished before the plugin is
    // run again.
    for (ssize_t n; (n = read(request, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(request);
    // The blank line ends the headers, so this checks that the body is "done" and nothing else.
    EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;

    // Only the status request itself runs now: no table.
    const auto idle = harness::run_plugin(PLUGIN, {"--url", url});
    EXPECT_EQ(idle.code, 0) << idle.out;
    // The one active process is the worker that answers the status request. It counts in the
    // figures although the table leaves it out.
    EXPECT_NE(idle.out.find(" connections, 2 processes (1 active, 1 idle), Up "), std::string::npos) << idle.out;
    EXPECT_EQ(idle.out.find("PID"), std::string::npos) << idle.out;
    // The link belongs to the table and must disappear along with it.
    EXPECT_EQ(idle.out.find("For details"), std::string::npos) << idle.out;
}

}  // namespace
