// Canned cmdlet output ("scopes": one scope each OK, at the WARN threshold
// and above CRIT; "decimal-comma": percentages as a German locale writes
// them) and a WinRM endpoint on the scripted server that answers the
// cmdlet's table over TLS with Basic authentication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/families/winrm.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/tls.hpp"

namespace {

using harness::Case;

const std::string SCOPES_OUT =
    "There are one or more criticals.\n\n"
    "* 10.0.0.0: 80.0% used [WARNING]\n"
    "* 10.0.1.0: 25.0% used\n"
    "* 192.168.5.0: 95.0% used [CRITICAL]|'scope_10.0.0.0'=80.0%;80;90;0;100 'scope_10.0.1.0'=25.0%;80;90;0;100 "
    "'scope_192.168.5.0'=95.0%;80;90;0;100\n";

TEST(AddrpoolFill, JudgesTheScopes) {
    const auto canned = [](const char* name, std::vector<std::string> more = {}) {
        auto args = harness::canned("addrpool-fill", name);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"one of each", canned("scopes"), SCOPES_OUT, 2},
        {"own thresholds", canned("scopes", {"-w", "96", "-c", "99"}),
         "Everything is ok.\n\n* 10.0.0.0: 80.0% used\n* 10.0.1.0: 25.0% used\n* 192.168.5.0: 95.0% used"
         "|'scope_10.0.0.0'=80.0%;96;99;0;100 'scope_10.0.1.0'=25.0%;96;99;0;100 "
         "'scope_192.168.5.0'=95.0%;96;99;0;100\n",
         0},
        {"warnings only", canned("scopes", {"-c", "96"}),
         "There are one or more warnings.\n\n* 10.0.0.0: 80.0% used [WARNING]\n* 10.0.1.0: 25.0% used\n"
         "* 192.168.5.0: 95.0% used [WARNING]|'scope_10.0.0.0'=80.0%;80;96;0;100 "
         "'scope_10.0.1.0'=25.0%;80;96;0;100 'scope_192.168.5.0'=95.0%;80;96;0;100\n",
         1},
        {"always ok", canned("scopes", {"--always-ok"}),
         "There are one or more criticals.\n\n* 10.0.0.0: 80.0% used [WARNING]\n* 10.0.1.0: 25.0% used\n"
         "* 192.168.5.0: 95.0% used [CRITICAL] (always ok)|'scope_10.0.0.0'=80.0%;80;90;0;100 "
         "'scope_10.0.1.0'=25.0%;80;90;0;100 'scope_192.168.5.0'=95.0%;80;90;0;100\n",
         0},
        {"all free", canned("all-free"), "Everything is ok.\n\n* 10.0.0.0: 0.0% used|'scope_10.0.0.0'=0.0%;80;90;0;100\n",
         0},
        {"no scopes", {"--test", ",,0"}, "Everything is ok.\n", 0},
        // The cmdlet failed: WARN with its error text, --always-ok or not.
        {"cmdlet error",
         {"--test", "," + harness::fixture("addrpool-fill", "access-denied") + ",1", "--always-ok"},
         "Get-DhcpServerv4ScopeStatistics : Failed to get the scope statistics on DHCP server dhcp01.\\n"
         "    + CategoryInfo          : PermissionDenied: (dhcp01:root/Microsoft/...erv4ScopeStatistics) "
         "[Get-DhcpServerv4ScopeStatistics], CimException\n",
         1},
        {"linux without winrm", {}, "Running this check plugin directly on Linux is not supported. Use the --winrm parameters.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("addrpool-fill", c);

    const auto stray = harness::run_plugin("addrpool-fill", canned("stray-line"));
    EXPECT_EQ(stray.code, 3);
    EXPECT_NE(stray.out.find("could not convert string to float: 'eighty'"), std::string::npos) << stray.out;
}

// A German locale, compiled once into a folder of the test's own (LOCPATH).
const std::string& german_locales() {
    static harness::TempDir dir;
    static const bool made = [] {
        const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "localedef failed";
    return dir.path();
}

TEST(AddrpoolFill, ReadsPercentagesInTheLocalesFormat) {
    const auto args = harness::canned("addrpool-fill", "decimal-comma");
    harness::check_case("addrpool-fill",
                        {"german", args,
                         "There are one or more warnings.\n\n* 10.0.0.0: 70.0% used\n* 10.0.2.0: 80.5% used [WARNING]"
                         "|'scope_10.0.0.0'=70.0%;80;90;0;100 'scope_10.0.2.0'=80.5%;80;90;0;100\n",
                         1},
                        {.env = {{"LOCPATH", german_locales()},
                                 {"LC_ALL", "de_DE.UTF-8"},
                                 {"LSAN_OPTIONS", "suppressions=" + harness::source_dir() +
                                                      "/testing/lsan.supp:print_suppressions=0"}}});
    // In the C locale "80,5" is no number.
    const auto c = harness::run_plugin("addrpool-fill", args, {.env = {{"LC_ALL", "C"}}});
    EXPECT_EQ(c.code, 3);
    EXPECT_NE(c.out.find("could not convert string to float: '80,5'"), std::string::npos) << c.out;
}

class AddrpoolFillWinrm : public ::testing::Test {
protected:
    static std::string winrm_fixture(const char* name) {
        return harness::source_dir() + "/lib/families/fixtures/winrm/" + name;
    }
    static nlohmann::ordered_json answer(const std::string& file) {
        return {{"headers", {{"Content-Type", "application/soap+xml;charset=UTF-8"}}}, {"body_file", file}};
    }
    harness::HttpServer server{
        {.extra = {{{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                    {"auth", {{"basic", "monitor:s3cret"}}},
                    {"answers",
                     {answer(winrm_fixture("create.xml")), answer(winrm_fixture("command.xml")),
                      answer(harness::fixture("addrpool-fill", "receive-scopes.xml")),
                      answer(winrm_fixture("signal.xml")), answer(winrm_fixture("delete.xml"))}}}},
         .tls = true}};
    harness::RunOptions trusting{.binds = {harness::TestCa::shared().trusted()}};

    std::vector<std::string> args(const std::string& password, const std::string& url = {}) const {
        return {"--winrm-hostname", url.empty() ? server.url("/wsman") : url, "--winrm-username", "monitor",
                "--winrm-password", password, "--winrm-transport", "basic", "-H", "dhcp'01 $x"};
    }
};

TEST_F(AddrpoolFillWinrm, RunsTheCmdletOnTheWindowsHost) {
    harness::check_case("addrpool-fill", {"over winrm", args("s3cret"), SCOPES_OUT, 2}, trusting);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The host name reaches the cmdlet verbatim, as a single-quoted literal.
    const std::string encoded =
        lib::winrm::encode_ps("Get-DhcpServerv4ScopeStatistics -ComputerName 'dhcp''01 $x'");
    EXPECT_NE(requests[1].body.find("<rsp:Arguments>" + encoded + "</rsp:Arguments>"), std::string::npos)
        << requests[1].body;
}

TEST_F(AddrpoolFillWinrm, NothingBack) {
    const Case cases[] = {
        {"wrong password", args("wrong"), "Got nothing back.\n", 3},
        {"nobody listens", args("s3cret", "https://127.0.0.1:" + std::to_string(harness::closed_port()) + "/wsman"),
         "Got nothing back.\n", 3},
        {"basic over http", args("s3cret", "http://127.0.0.1:" + std::to_string(server.port()) + "/wsman"),
         "Refusing Basic authentication over plain HTTP to http://127.0.0.1:" + std::to_string(server.port()) +
             "/wsman: the password would travel in clear. Use https:// or the ntlm or kerberos transport.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("addrpool-fill", c, trusting);
    // Without trust in the test CA the certificate is refused.
    harness::check_case("addrpool-fill", {"untrusted", args("s3cret"), "Got nothing back.\n", 3});
    // Only the wrong password reached the server, and the refused run sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
