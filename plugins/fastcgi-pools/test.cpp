// "status.json" is the full status page of a pool with an idle process, a
// process serving an upload with a long query, and the process serving the
// status request itself; the scripted HTTP server answers it at
// /fpm-status?json&full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

const char* const PLUGIN = "fastcgi-pools";

class FastcgiPools : public ::testing::Test {
protected:
    harness::TempDir dir;
    int files = 0;
    // The fixture with members replaced, as canned output.
    std::vector<std::string> canned(const nlohmann::ordered_json& changes, std::vector<std::string> more = {}) {
        auto status = nlohmann::ordered_json::parse(harness::read_file(harness::fixture(PLUGIN, "status.json")));
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null()) status.erase(key);
            else status[key] = value;
        }
        more.insert(more.begin(),
                    {"--test", dir.write(std::to_string(++files) + ".json", status.dump()) + ",,0"});
        return more;
    }
};

const std::string TABLE =
    "PID ! State   ! Process Start                   ! Reqs ! LastReqDur ! LastMthd ! LastContLen ! Last Request URI"
    "                                                                    ! Script              ! AuthUser \n"
    "----+---------+---------------------------------+------+------------+----------+-------------+----------------"
    "---------------------------------------------------------------------+---------------------+----------\n"
    "102 ! Running ! 2023-11-14 22:15:00 (1D 2h ago) ! 7    ! 2s 500ms   ! POST     ! 2.0KiB      ! "
    "/upload.php?name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... ! /var/www/upload.php ! alice"
    "    \n\nFor details, see https://www.php.net/manual/en/fpm.status.php";
const std::string UP = "12.3K connections, 4 processes (2 active, 2 idle), Up 1D 2h (since 2023-11-14 22:13:20)";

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
    EXPECT_EQ(fpm.requests()[0].target, "/fpm-status?json&full");
}

TEST_F(FastcgiPools, Judging) {
    const nlohmann::ordered_json only_idle = nlohmann::ordered_json::array(
        {{{"pid", 1}, {"state", "Idle"}, {"request uri", "/"}},
         {{"pid", 2}, {"state", "Running"}, {"request uri", "/fpm-status?json&full"}}});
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
    const auto not_json = harness::run_plugin(PLUGIN, {"--test", "<html>busy</html>,,0"});
    EXPECT_EQ(not_json.code, 3);
    EXPECT_TRUE(not_json.out.starts_with("ValueError: No JSON object could be decoded\n")) << not_json.out;
    const auto missing = harness::run_plugin(PLUGIN, canned({{"listen queue", nullptr}}));
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("listen queue"), std::string::npos) << missing.out;
    const auto refused = harness::run_plugin(
        PLUGIN, {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/fpm-status"});
    EXPECT_EQ(refused.code, 3);
}

}  // namespace
