// webserver-eol against this host's apache2 (Debian has no httpd) and stub
// programs. Its product is "apache" at the end-of-life API, in the lifecycle
// cache and in the built-in table alike, so it is judged without network.
#include <gtest/gtest.h>

#include <string>

#include "lib/core/version.hpp"
#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "webserver-eol";

// The expected line is put together from what the installed program says of itself, so an upgrade
// of the host's package does not break the test.
TEST(WebserverEol, ThisHostsApacheWithoutNetwork) {
    const auto real = harness::run("/usr/sbin/apache2", {"-v"});
    const size_t at = real.out.find("Apache/");
    ASSERT_NE(at, std::string::npos) << real.out;
    // Skips the 7 characters of "Apache/" and stops at the next blank or line break:
    // "Apache/2.4.62 (Debian)" gives "2.4.62".
    const std::string version = real.out.substr(at + 7, real.out.find_first_of(" \n", at + 7) - at - 7);
    // The built-in table's 2.4 cycle: no end-of-life date, newest release 2.4.59.
    std::string want = "Apache httpd v" + version + " (EOL unknown";
    if (lib::version::version(version) < lib::version::version("2.4.59")) want += ", patch 2.4.59 available";
    want += ")|'webserver-eol'=" + harness::perf_value(version) + ";;;0;\n";

    harness::EolSetup eol;
    harness::check_case(PLUGIN, {"apache2 from the table", {}, want, 0}, eol.options());
}

// apache2 stands in just where httpd cannot be started. An httpd that runs but prints no version
// ends the search, so the third case is UNKNOWN although apache2 would have answered.
TEST(WebserverEol, HttpdFirst) {
    const std::string apache22 = "Apache httpd v2.2.34 (EOL 2017-07-11 -30d [WARNING], minor 2.4.59 available)|'webserver-eol'=2.234;;;0;\n";
    const struct {
        const char* name;
        const char* httpd;    // nullptr: none
        const char* apache2;  // nullptr: none
        std::string want;
        int code;
    } cases[] = {
        {"httpd", "Server version: Apache/2.2.34 (Unix)", "Server version: Apache/2.4.62 (Debian)", apache22, 1},
        {"apache2 where there is no httpd", nullptr, "Server version: Apache/2.2.34 (Unix)", apache22, 1},
        {"apache2 not asked when httpd tells nothing", "httpd: bad option", "Server version: Apache/2.2.34 (Unix)",
         "Apache httpd not found.\n", 3},
        {"neither", nullptr, nullptr, "Apache httpd not found.\n", 3},
    };
    for (const auto& c : cases) {
        // A new setup per case keeps the stubs of one case out of the next.
        harness::EolSetup eol;
        // The stub prints its line when its first argument is -v and stays silent otherwise, so
        // the test also covers the option the plugin passes.
        if (c.httpd) eol.stub("httpd", std::string("[ \"$1\" = -v ] && echo '") + c.httpd + "'\n");
        if (c.apache2) eol.stub("apache2", std::string("[ \"$1\" = -v ] && echo '") + c.apache2 + "'\n");
        harness::check_case(PLUGIN, {c.name, {}, c.want, c.code}, eol.options(true));
    }
}

// Both slugs are seeded with contradicting entries. Had the one for "httpd" been used, its date in
// 2999 would give no warning and the newest patch would read 2.4.99; the expected line carries the
// date and the 2.4.60 of "apache".
TEST(WebserverEol, CachedUnderTheApacheSlug) {
    harness::EolSetup eol;
    eol.stub("httpd", "echo 'Server version: Apache/2.4.1 (Unix)'\n");
    eol.seed("httpd", R"([{"cycle": "2.4", "eol": "2999-01-01", "latest": "2.4.99"}])");
    eol.seed("apache", R"([{"cycle": "2.4", "eol": "2000-01-01", "latest": "2.4.60"}])");
    harness::check_case(PLUGIN,
                        {"apache entry",
                         {},
                         "Apache httpd v2.4.1 (EOL 2000-01-01 -30d [WARNING], patch 2.4.60 available)|'webserver-eol'=2.41;;;0;\n",
                         1},
                        eol.options(true));
}

}  // namespace
