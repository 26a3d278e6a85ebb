// The checks run the real php command line; its configuration comes from a
// folder of the test's own (PHP_INI_SCAN_DIR). "monitoring.json" is the
// answer of a monitoring script on a server with display_errors on and one
// Opcache OOM restart, "opcache-full.json" that of a full Opcache waiting to
// restart, both served by the scripted HTTP server. FpmMonitoringPage asks the page
// "monitoring.php" on Debian's php-fpm behind nginx, which reads the
// Opcache of the FPM pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fpm.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// These tests run the audit plugin and compare its exit code and output, first for the local php
// alone and then with --url pointing at a scripted or a real web server. The fixture's ini()
// writes a php configuration and returns the run options that make the plugin's php read it, so
// the local part of the result is known in advance. Where the output is predictable, the whole
// text is compared through check_case. Elsewhere prefixes, fragments or regular expressions are
// matched. A server object has to stay alive until the last run that uses its URL.
const char* const PLUGIN = "webscript-config-audit";
// Part of the output of a run without --url. It follows "Everything is ok. " in a run without
// findings and comes first when there are findings.
const std::string NO_URL = "No URL to a monitoring.php specified.";
// The perfdata of a run without local findings: three counters at 0, each with warning at 1,
// critical at 2 and a range of 0 to 3. It starts with the pipe and ends with the newline, so it
// can be appended directly to a message.
const std::string CLEAN_PERF = "|'php-startup-errors'=0;1;2;0;3 'php-config-errors'=0;1;2;0;3 'php-module-errors'=0;1;2;0;3\n";

// GoogleTest builds a new fixture object for each test, so the folder and the counter start afresh
// and no configuration leaks from one test into the next.
class WebscriptConfigAudit : public ::testing::Test {
protected:
    harness::TempDir dir;
    int runs = 0;
    // Writes the text to a numbered subfolder and returns options naming it. The folder stands
    // after the default one in the scan path, so a value set here wins over the same setting in
    // the default folder.
    harness::RunOptions ini(const std::string& text) {
        // Incremented before use: the first call in a test gives "ini1", the next "ini2", so
        // earlier returned options keep pointing at their own file.
        const std::string d = "ini" + std::to_string(++runs);
        dir.write(d + "/99-test.ini", text);
        // A leading ":" keeps the default folder, which loads the modules.
        return {.env = {{"PHP_INI_SCAN_DIR", ":" + dir.path() + "/" + d}}};
    }
};

TEST_F(WebscriptConfigAudit, LocalPhp) {
    // Each case pairs a plugin run with its php configuration. Europe/Zurich satisfies the
    // expected "Europe", so a part of the value is enough, while UTC counts as one config error
    // and exit code 1. The --config case sets no time zone and still passes, which proves that the
    // default expectation is gone. In the --module case "JSON" and "opcache" are found, so just
    // nosuchmod is listed and counted.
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
    // Just the start of the PHP warning is compared, because the rest names library paths that
    // depend on the installation.
    EXPECT_TRUE(r.out.starts_with(NO_URL + " Startup errors: PHP Warning:  PHP Startup: Unable to load dynamic "
                                           "library 'no_such_extension'"))
        << r.out;
    // The failed extension counts as one startup error. That reaches the warning threshold of 1
    // but not the critical one of 2, hence exit code 1.
    EXPECT_NE(r.out.find(" [WARNING]|'php-startup-errors'=1;1;2;0;3 "), std::string::npos) << r.out;
}

TEST_F(WebscriptConfigAudit, MonitoringScript) {
    harness::HttpServer web{{.routes = {harness::fixture(PLUGIN, "")}}};
    const auto options = ini("date.timezone=Europe/Zurich\n");
    const std::string url = web.url("/monitoring.php");
    // The figures agree with each other: 96 of 128 MiB is 75.0%, 1 of 128 MiB is 0.8%, 1000 of
    // 16229 keys is 6.2%, and 250 of 251 thousand requests is 99.6%. The OOM restart carries a
    // marker, the two key restarts do not.
    const std::string opcache =
        "PHP v8.2.7 (/etc/php/8.2/fpm/php.ini), Opcache Mem 75.0% used (96.0MiB/128.0MiB), Wasted 0.8% (1.0MiB, "
        "max. 5.0%), Keys 6.2% used (1000/16229), Hit Rate 99.6% (250.0K hits, 1.0K misses), Interned Strings "
        "50.0% used (4.0MiB/8.0MiB, 12000 Strings), 1 OOM [WARNING] / 0 manual / 2 key restarts\n\n";
    const auto r = harness::run_plugin(PLUGIN, {"--url", url, "--module", "json"}, options);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with(opcache)) << r.out;
    // The padding is part of the expected text. The column keeps its width in the --dev run below,
    // where this marker is missing, so a longer value elsewhere sets it.
    EXPECT_NE(r.out.find("display_errors                  ! On [WARNING]  \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SMTP                            ! N/A           \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("opcache.memory_consumption      ! 128.0MiB      \n"), std::string::npos) << r.out;
    // Free keys are the maximum less the used ones: 16229 - 1000 = 15229.
    EXPECT_NE(r.out.find("'php-opcache-opcache_statistics-num_free_keys'=15229;;;0;16229 "), std::string::npos)
        << r.out;
    // --dev allows display_errors; the OOM restart still warns. With -w 70
    // the memory use warns too.
    const auto dev = harness::run_plugin(PLUGIN, {"--url", url, "--module", "json", "--dev", "-w", "70"}, options);
    EXPECT_EQ(dev.code, 1);
    // 75.0% lies above the given 70, so the marker follows the memory figures. In the run before,
    // without -w, the same figures have none.
    EXPECT_NE(dev.out.find("Opcache Mem 75.0% used (96.0MiB/128.0MiB) [WARNING], "), std::string::npos) << dev.out;
    EXPECT_NE(dev.out.find("display_errors                  ! On            \n"), std::string::npos) << dev.out;
}

TEST_F(WebscriptConfigAudit, OpcacheStates) {
    // The extra exchange adds a second script whose answer holds nothing but a disabled Opcache.
    harness::HttpServer web{{.routes = {harness::fixture(PLUGIN, "")},
                             .extra = {{{"request", {{"method", "GET"}, {"path", "/off.php"}}},
                                        {"answer", {{"body", R"({"opcache_status": {"opcache_enabled": false}})"}}}}}}};
    const auto options = ini("date.timezone=Europe/Zurich\n");
    // The message with the markers of memory, keys and interned strings,
    // the table, and the perfdata with the CRIT threshold.
    const auto full = [](const char* mem, const char* keys, const char* strings, const std::string& crit) {
        // The end of a percentage's perfdata: an empty crit gives ";90;;0;100 ", and "97" gives
        // ";90;97;0;100 ". The blacklist miss ratio shares it with memory, keys and strings.
        const std::string t = ";90;" + crit + ";0;100 ";
        // The braces stand for the three markers, which depend on the thresholds. The byte counts
        // below match the message: 130023424 B is 124.0 MiB, or 96.9% of 134217728 B, and 10485760
        // B is 10.0 MiB, or 7.8%. Strings show 100.0% although 8 bytes are free, because of
        // rounding. Wasted memory above its maximum of 5.0% gets no marker. The last table row has
        // no padding before the pipe.
        return fmt::format(
                   "PHP v8.2.7 (/etc/php/8.2/fpm/php.ini), Opcache is full [WARNING], Opcache pending restart "
                   "[WARNING], Opcache restarting [WARNING], Opcache Mem 96.9% used (124.0MiB/128.0MiB){}, Wasted "
                   "7.8% (10.0MiB, max. 5.0%), Keys 100.0% used (16229/16229){}, Hit Rate 94.9% (1.2M hits, 64.0K "
                   "misses), Interned Strings 100.0% used (8.0MiB/8.0MiB, 90000 Strings){}, 0 OOM / 1 manual / 4 "
                   "key restarts\n\n",
                   mem, keys, strings) +
               "Key                             ! Value    \n"
               "--------------------------------+----------\n"
               "opcache.blacklist_filename      !          \n"
               "opcache.enable                  ! True     \n"
               "opcache.enable_cli              ! False    \n"
               "opcache.huge_code_pages         ! False    \n"
               "opcache.interned_strings_buffer ! 8        \n"
               "opcache.max_accelerated_files   ! 10000    \n"
               "opcache.memory_consumption      ! 128.0MiB \n"
               "opcache.revalidate_freq         ! 2        \n"
               "opcache.save_comments           ! True     \n"
               "opcache.validate_timestamps     ! False"
               "|'php-opcache-memory_usage-percentage'=96.9%" + t +
               "'php-opcache-memory_usage-used_memory'=130023424B;;;0;134217728 "
               "'php-opcache-memory_usage-free_memory'=4194304B;;;0;134217728 "
               "'php-opcache-memory_usage-wasted_memory'=10485760B;;;0;134217728 "
               "'php-opcache-memory_usage-current_wasted-percentage'=7.8%;;;0;5.0 "
               "'php-opcache-opcache_statistics-num_cached_scripts'=16000;;;0;16229 "
               "'php-opcache-opcache_statistics-num_cached_keys'=16229;;;0;16229 "
               "'php-opcache-opcache_statistics-num_free_keys'=0;;;0;16229 "
               "'php-opcache-opcache_statistics-num_cached_keys-percentage'=100.0%" + t +
               "'php-opcache-opcache_statistics-hits'=1200000c;;;0; 'php-opcache-opcache_statistics-misses'=64000c;;;0; "
               "'php-opcache-opcache_statistics-opcache_hit_rate'=94.9%;;;0;100 "
               "'php-opcache-interned_strings_usage-percentage'=100.0%" + t +
               "'php-opcache-interned_strings_usage-used_memory'=8388600B;;;0;8388608 "
               "'php-opcache-interned_strings_usage-free_memory'=8B;;;0;8388608 "
               "'php-opcache-interned_strings_usage-number_of_strings'=90000;;;0; "
               "'php-opcache-opcache_statistics-oom_restarts'=0;;;0; 'php-opcache-opcache_statistics-hash_restarts'=4;;;0; "
               "'php-opcache-opcache_statistics-manual_restarts'=1;;;0; "
               "'php-opcache-opcache_statistics-blacklist_misses'=0;;;0; "
               "'php-opcache-opcache_statistics-blacklist_miss_ratio'=0%" + t +
               "'php-startup-errors'=0;1;2;0;3 'php-config-errors'=0;1;2;0;3 'php-module-errors'=0;1;2;0;3\n";
    };
    const std::string url = web.url("/full.php");
    // Without -c even 100% usage just warns, as no critical threshold exists. With -c 97 the
    // memory at 96.9% remains a warning, while keys and strings at 100.0% become critical and
    // raise the exit code to 2. With Opcache off, one sentence replaces the statistics and the
    // table, and the perfdata keeps the local counters alone.
    const Case cases[] = {
        {"full, waiting to restart", {"--url", url, "--module", "json"},
         full(" [WARNING]", " [WARNING]", " [WARNING]", ""), 1},
        {"full, at the CRIT threshold", {"--url", url, "--module", "json", "-c", "97"},
         full(" [WARNING]", " [CRITICAL]", " [CRITICAL]", "97"), 2},
        {"Opcache off", {"--url", web.url("/off.php"), "--module", "json"},
         "Opcache not installed or not enabled [WARNING]" + CLEAN_PERF, 1},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, options);
}

// A fixture of its own gives these tests their own suite, so the FPM starts just for them, while
// ini() is inherited.
class FpmMonitoringPage : public WebscriptConfigAudit {
protected:
    // Static, because the suite hooks run without a fixture object and the server is shared by the
    // tests of the suite.
    static inline std::unique_ptr<harness::PhpFpm> fpm;
    // Runs once before the first test of the suite. The page has to be in the document root before
    // a test requests it.
    static void SetUpTestSuite() {
        fpm = std::make_unique<harness::PhpFpm>();
        std::filesystem::copy_file(harness::fixture(PLUGIN, "monitoring.php"), fpm->htdocs() + "/monitoring.php");
    }
    // Ends the server with the suite; the static pointer would otherwise hold it until the program
    // exits.
    static void TearDownTestSuite() { fpm.reset(); }
};

TEST_F(FpmMonitoringPage, MonitoringPage) {
    const auto r = harness::run_plugin(PLUGIN, {"--url", fpm->url("/monitoring.php"), "--module", "json"},
                                       ini("date.timezone=Europe/Zurich\n"));
    EXPECT_EQ(r.code, 0) << r.out;
    // Matches a whole number or one with a single decimal, such as "0" or "99.6".
    const std::string number = "[0-9]+(\\.[0-9])?";
    const std::string size = "[0-9]+\\.[0-9][KMG]?i?B";
    // The usage figures of a live pool vary, so they are matched by form. The PHP branch, the ini
    // path, the 128.0MiB, the 5.0% and the zero restarts are fixed.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("^Everything is ok\\. PHP v8\\.2\\.[0-9]+ \\(/etc/php/8\\.2/fpm/php\\.ini\\), Opcache Mem " +
                          number + "% used \\(" + size + "/128\\.0MiB\\), Wasted " + number + "% \\(" + size +
                          ", max\\. 5\\.0%\\), Keys " + number + "% used \\([0-9]+/[0-9]+\\), Hit Rate " + number +
                          "% \\(" + number + "K? hits, " + number + "K? misses\\), Interned Strings " + number +
                          "% used \\(" + size + "/" + size + ", [0-9]+ Strings\\), 0 OOM / 0 manual / 0 key "
                          "restarts, \n\nKey +! Value")))
        << r.out;
    // The newlines at both ends make each pattern cover a whole table row, and " +" leaves the
    // column widths open.
    for (const char* row : {"\nmemory_limit +! 128M +\n", "\nopcache.enable +! True +\n",
                                  "\nopcache.memory_consumption +! 128\\.0MiB +\n", "\nSMTP +! localhost +\n"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(row))) << row << r.out;
    // The pipe in front shows that the Opcache values open the perfdata; the next check finds the
    // local counters at the end of a line.
    EXPECT_NE(r.out.find("|'php-opcache-memory_usage-percentage'="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 'php-startup-errors'=0;1;2;0;3 'php-config-errors'=0;1;2;0;3 'php-module-errors'=0;1;2;0;3\n"),
              std::string::npos)
        << r.out;
}

TEST_F(WebscriptConfigAudit, Failures) {
    // PATH names just the test's folder, which holds no php, so the program cannot be found. The
    // result is UNKNOWN (3), not a warning.
    const auto no_php = harness::run_plugin(PLUGIN, {}, {.env = {{"PATH", dir.path()}}});
    EXPECT_EQ(no_php.code, 3);
    EXPECT_EQ(no_php.out, "PHP not found\n");
    // Nothing listens on the port, so the connection fails. Just the exit code is compared, not
    // the message.
    const auto refused = harness::run_plugin(
        PLUGIN, {"--url", "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/monitoring.php"});
    EXPECT_EQ(refused.code, 3);
}

}  // namespace
