// The checks run the real php command line; its configuration comes from a
// folder of the test's own (PHP_INI_SCAN_DIR). "monitoring.json" is the
// answer of a monitoring script on a server with display_errors on and one
// Opcache OOM restart, served by the scripted HTTP server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

const char* const PLUGIN = "webscript-config-audit";
const std::string NO_URL = "No URL to a monitoring.php specified.";
const std::string CLEAN_PERF = "|'php-startup-errors'=0;1;2;0;3 'php-config-errors'=0;1;2;0;3 'php-module-errors'=0;1;2;0;3\n";

class WebscriptConfigAudit : public ::testing::Test {
protected:
    harness::TempDir dir;
    int runs = 0;
    harness::RunOptions ini(const std::string& text) {
        const std::string d = "ini" + std::to_string(++runs);
        dir.write(d + "/99-test.ini", text);
        // A leading ":" keeps the default folder, which loads the modules.
        return {.env = {{"PHP_INI_SCAN_DIR", ":" + dir.path() + "/" + d}}};
    }
};

TEST_F(WebscriptConfigAudit, LocalPhp) {
    const struct {
        Case c;
        std::string ini;
    } cases[] = {
        {{"clean", {}, "Everything is ok. " + NO_URL + CLEAN_PERF, 0}, "date.timezone=Europe/Zurich\n"},
        {{"timezone missing", {}, NO_URL +
              " Config expected but not found: date.timezone = Europe (did you run the check with sudo?) [WARNING]"
              "|'php-startup-errors'=0;1;2;0;3 'php-config-errors'=1;1;2;0;3 'php-module-errors'=0;1;2;0;3\n", 1},
         "date.timezone=UTC\n"},
        {{"--config replaces the default; malformed entries are skipped",
          {"--config", "memory_limit=128M", "--config", "novalue", "--config", "a=b=c"},
          "Everything is ok. " + NO_URL + CLEAN_PERF, 0},
         "memory_limit=128M\n"},
        {{"--module replaces the default, any case, as a part of a name",
          {"--module", "JSON", "--module", "opcache", "--module", "nosuchmod"},
          NO_URL + " Modules expected but not found: nosuchmod [WARNING]"
              "|'php-startup-errors'=0;1;2;0;3 'php-config-errors'=0;1;2;0;3 'php-module-errors'=1;1;2;0;3\n", 1},
         "date.timezone=Europe/Zurich\n"},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c.c, ini(c.ini));
}

TEST_F(WebscriptConfigAudit, StartupErrors) {
    const auto r = harness::run_plugin(PLUGIN, {}, ini("date.timezone=Europe/Zurich\nextension=no_such_extension\n"));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with(NO_URL + " Startup errors: PHP Warning:  PHP Startup: Unable to load dynamic "
                                           "library 'no_such_extension'"))
        << r.out;
    EXPECT_NE(r.out.find(" [WARNING]|'php-startup-errors'=1;1;2;0;3 "), std::string::npos) << r.out;
}

TEST_F(WebscriptConfigAudit, MonitoringScript) {
    harness::HttpServer web{{.routes = {harness::fixture(PLUGIN, "")}}};
    const auto options = ini("date.timezone=Europe/Zurich\n");
    const std::string url = web.url("/monitoring.php");
    const std::string opcache =
        "PHP v8.2.7 (/etc/php/8.2/fpm/php.ini), Opcache Mem 75.0% used (96.0MiB/128.0MiB), Wasted 0.8% (1.0MiB, "
        "max. 5.0%), Keys 6.2% used (1000/16229), Hit Rate 99.6% (250.0K hits, 1.0K misses), Interned Strings "
        "50.0% used (4.0MiB/8.0MiB, 12000 Strings), 1 OOM [WARNING] / 0 manual / 2 key restarts\n\n";
    const auto r = harness::run_plugin(PLUGIN, {"--url", url, "--module", "json"}, options);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with(opcache)) << r.out;
    EXPECT_NE(r.out.find("display_errors                  ! On [WARNING]  \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SMTP                            ! N/A           \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("opcache.memory_consumption      ! 128.0MiB      \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'php-opcache-opcache_statistics-num_free_keys'=15229;;;0;16229 "), std::string::npos)
        << r.out;
    // --dev allows display_errors; the OOM restart still warns. With -w 70
    // the memory use warns too.
    const auto dev = harness::run_plugin(PLUGIN, {"--url", url, "--module", "json", "--dev", "-w", "70"}, options);
    EXPECT_EQ(dev.code, 1);
    EXPECT_NE(dev.out.find("Opcache Mem 75.0% used (96.0MiB/128.0MiB) [WARNING], "), std::string::npos) << dev.out;
    EXPECT_NE(dev.out.find("display_errors                  ! On            \n"), std::string::npos) << dev.out;
}

TEST_F(WebscriptConfigAudit, Failures) {
    const auto no_php = harness::run_plugin(PLUGIN, {}, {.env = {{"PATH", dir.path()}}});
    EXPECT_EQ(no_php.code, 3);
    EXPECT_EQ(no_php.out, "PHP not found\n");
    const auto refused = harness::run_plugin(
        PLUGIN, {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/monitoring.php"});
    EXPECT_EQ(refused.code, 3);
}

}  // namespace
