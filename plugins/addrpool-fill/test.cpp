// Canned cmdlet output ("scopes": one scope each OK, at the WARN threshold
// and above CRIT; "decimal-comma": percentages as a German locale writes
// them) and a WinRM endpoint on the scripted server that answers the
// cmdlet's table over TLS with Basic authentication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/core/base64.hpp"
#include "plugins/addrpool-fill/winrm.hpp"
#include "testing/cgroup.hpp"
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
        {"no output", {"--test", ",,0"}, "The command \"Get-DhcpServerv4ScopeStatistics\" returned nothing.\n", 3},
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
        return harness::source_dir() + "/plugins/addrpool-fill/fixtures/winrm/" + name;
    }
    static nlohmann::ordered_json answer(const std::string& file) {
        return {{"headers", {{"Content-Type", "application/soap+xml;charset=UTF-8"}}}, {"body_file", file}};
    }
    // A WinRM endpoint that creates a shell, starts the command and then
    // answers with `rest`, the last of them again and again.
    static harness::HttpServerOptions endpoint(const std::vector<nlohmann::ordered_json>& rest) {
        nlohmann::ordered_json answers = {answer(winrm_fixture("create.xml")), answer(winrm_fixture("command.xml"))};
        for (const auto& a : rest) answers.push_back(a);
        return {.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                          {"auth", {{"basic", "monitor:s3cret"}}},
                          {"answers", answers}},
                .tls = true};
    }
    harness::HttpServer server{endpoint({answer(harness::fixture("addrpool-fill", "receive-scopes.xml")),
                                         answer(winrm_fixture("signal.xml")), answer(winrm_fixture("delete.xml"))})};
    harness::RunOptions trusting{.binds = {harness::TestCa::shared().trusted()}};

    static std::vector<std::string> at(const std::string& url, const std::string& password = "s3cret",
                                       const std::string& host = "dhcp'01 $x") {
        return {"--winrm-hostname", url, "--winrm-username", "monitor", "--winrm-password", password,
                "--winrm-transport", "basic", "-H", host};
    }
    std::vector<std::string> args(const std::string& password = "s3cret") const {
        return at(server.url("/wsman"), password);
    }

    // The WS-Management action of a request.
    static std::string action(const harness::HttpRequest& request) {
        const auto open = request.body.find("<a:Action");
        if (open == std::string::npos) return {};
        const auto start = request.body.find('>', open) + 1;
        return request.body.substr(start, request.body.find('<', start) - start);
    }
    static constexpr const char* DELETE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
};

TEST_F(AddrpoolFillWinrm, RunsTheCmdletOnTheWindowsHost) {
    harness::check_case("addrpool-fill", {"over winrm", args(), SCOPES_OUT, 2}, trusting);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The host name reaches the cmdlet verbatim, as a single-quoted literal.
    const std::string encoded =
        lib::winrm::encode_ps("Get-DhcpServerv4ScopeStatistics -ComputerName 'dhcp''01 $x'");
    EXPECT_NE(requests[1].body.find("<rsp:Arguments>" + encoded + "</rsp:Arguments>"), std::string::npos)
        << requests[1].body;
}

// PowerShell ends a single-quoted literal at U+2018 to U+201B as well as at
// "'": each is doubled, so the host name stays one value and runs nothing.
TEST_F(AddrpoolFillWinrm, CurlyQuotesInTheHostNameRunNothing) {
    const std::string host = "dhcp01\u2019; Remove-Item C:\\x -Recurse; \u201b";
    harness::check_case("addrpool-fill", {"curly quotes", at(server.url("/wsman"), "s3cret", host), SCOPES_OUT, 2},
                        trusting);
    const std::string encoded = lib::winrm::encode_ps(
        "Get-DhcpServerv4ScopeStatistics -ComputerName 'dhcp01\u2019\u2019; Remove-Item C:\\x -Recurse; \u201b\u201b'");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_NE(requests[1].body.find("<rsp:Arguments>" + encoded + "</rsp:Arguments>"), std::string::npos)
        << requests[1].body;
}

// A host that sends output without ever ending the command is received
// from until the run's deadline, and one whose answer is nested 50 000
// levels deep ends the run naming the limit. Either way the shell is deleted.
TEST_F(AddrpoolFillWinrm, EndlessOrDeepAnswersEndTheRun) {
    harness::HttpServer endless{endpoint({answer(winrm_fixture("receive-running.xml"))})};
    auto options = trusting;
    options.env = {{"QMP_RUN_TIMEOUT", "1"}};
    const auto run = harness::run_plugin("addrpool-fill", at(endless.url("/wsman")), options);
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_TRUE(run.out.starts_with("The run was stopped after 1 second while waiting for the ")) << run.out;
    EXPECT_EQ(action(endless.requests().back()), DELETE);

    // A fault whose message holds the nest: its text was collected one
    // stack frame per level.
    std::string deep = "<Envelope><Body><Fault><Message>";
    for (int i = 0; i < 50000; ++i) deep += "<a>";
    for (int i = 0; i < 50000; ++i) deep += "</a>";
    deep += "</Message></Fault></Body></Envelope>";
    harness::HttpServer nested{endpoint({{{"status", 500}, {"body", deep}}, answer(winrm_fixture("delete.xml"))})};
    harness::check_case("addrpool-fill",
                        {"deep", at(nested.url("/wsman")),
                         "lib::jsonpath::TooDeep: XML nested deeper than 100 levels\n", 3},
                        trusting);
    const auto requests = nested.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(action(requests.back()), DELETE);
}

TEST_F(AddrpoolFillWinrm, NothingBack) {
    const Case cases[] = {
        {"wrong password", args("wrong"), "Got nothing back.\n", 3},
        {"nobody listens", at("https://127.0.0.1:" + std::to_string(harness::closed_port()) + "/wsman"),
         "Got nothing back.\n", 3},
        {"basic over http", at("http://127.0.0.1:" + std::to_string(server.port()) + "/wsman"),
         "Refusing Basic authentication over plain HTTP to http://127.0.0.1:" + std::to_string(server.port()) +
             "/wsman: the password would travel in clear. Use https:// or the ntlm or kerberos transport.\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("addrpool-fill", c, trusting);
    // Without trust in the test CA the certificate is refused.
    harness::check_case("addrpool-fill", {"untrusted", args(), "Got nothing back.\n", 3});
    // Only the wrong password reached the server, and the refused run sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Answers near the read limit, and texts that would be sent back in every
// request: the client holds what it reads out of an answer within the
// answer's budget and its output within its bound, and a ShellId or
// CommandId that no host gives ends the run; the shipped program stays
// within 64 MiB, whether it reads or refuses.
TEST_F(AddrpoolFillWinrm, LargeAnswersStayWithinTheirBounds) {
    constexpr std::size_t LIMIT = std::size_t{16} << 20;
    const std::string running = harness::read_file(winrm_fixture("receive-running.xml"));
    const std::string command_state = running.substr(running.find("<rsp:CommandState"),
                                                      running.find("/>", running.find("<rsp:CommandState")) + 2 -
                                                          running.find("<rsp:CommandState"));
    const auto done = [&](int code) {
        std::string state = command_state;
        state.replace(state.find("/Running\"/>"), 11, fmt::format("/Done\"><rsp:ExitCode>{}</rsp:ExitCode>"
                                                                    "</rsp:CommandState>", code));
        return state;
    };
    // A Receive answer just under the read limit: one stream `name` of
    // `head` and then `fill` over and over, and the command's `state` (none:
    // it runs on).
    const auto receive = [&](const char* name, const std::string& head, const std::string& fill,
                             const std::string& tail, const std::string& state) {
        std::string answer = running;
        answer.replace(answer.find(command_state), command_state.size(), state);
        answer.replace(answer.find("Name=\"stdout\""), 13, fmt::format("Name=\"{}\"", name));
        const std::string chunk = "U2NvcGUgMTAuMC4wLjAgSMM=";
        const std::size_t size = (LIMIT - 4096 - answer.size()) / 4 * 3;
        std::string bytes = head;
        while (bytes.size() + fill.size() + tail.size() <= size) bytes += fill;
        answer.replace(answer.find(chunk), chunk.size(), lib::base64::encode(bytes + tail));
        return answer;
    };
    const std::string table = "\r\nScopeId         Free    InUse   PercentageInUse\r\n"
                              "-------         ----    -----   ---------------\r\n"
                              "10.0.0.0        20      80      80\r\n";
    const std::string blank = std::string(1022, ' ') + "\r\n";
    harness::TempDir dir;
    const std::string big_output = dir.write("output.xml", receive("stdout", table, blank, "", done(0)));
    const std::string running_output = dir.write("running.xml", receive("stdout", table, blank, "", ""));
    const std::string big_error = dir.write(
        "error.xml", receive("stderr", "#< CLIXML\r\n<Objs Version=\"1.1.0.1\"><S S=\"Error\">", std::string(1024, 'e'),
                             "</S></Objs>", done(1)));
    std::string command = harness::read_file(winrm_fixture("command.xml"));
    const std::string id = "9F3C1E22-7A4B-4C8D-B1E0-6D5F4A3B2C11";
    command.replace(command.find(id), id.size(), std::string(LIMIT - command.size() - 4096, 'I'));
    const std::string long_id = dir.write("command.xml", command);

    const auto with = [&](const std::string& command_answer, std::vector<std::string> receives) {
        nlohmann::ordered_json answers = {answer(winrm_fixture("create.xml")), answer(command_answer)};
        for (const auto& r : receives) answers.push_back(answer(r));
        answers.push_back(answer(winrm_fixture("signal.xml")));
        answers.push_back(answer(winrm_fixture("delete.xml")));
        return harness::HttpServerOptions{.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                                                    {"auth", {{"basic", "monitor:s3cret"}}},
                                                    {"answers", answers}},
                                          .tls = true};
    };
    const std::string command_fixture = winrm_fixture("command.xml");
    const struct {
        const char* name;
        harness::HttpServerOptions host;
        std::string out;
        int code;
    } cases[] = {
        {"one Receive of 16 MiB", with(command_fixture, {big_output}),
         "There are one or more warnings.\n\n* 10.0.0.0: 80.0% used [WARNING]|'scope_10.0.0.0'=80.0%;80;90;0;100\n",
         1},
        {"two Receives of 16 MiB, past the output's bound", with(command_fixture, {running_output, big_output}),
         "Got nothing back.\n", 3},
        {"an error text of 12 MiB", with(command_fixture, {big_error}), std::string(509, 'e') + "...\n", 1},
        {"a CommandId of 16 MiB", with(long_id, {big_output}), "Got nothing back.\n", 3},
    };
    harness::MemoryCgroup bound(64 << 20, harness::MemoryCgroup::Past::End);
    ASSERT_TRUE(bound.made());
    auto options = trusting;
    if (!harness::sanitized("addrpool-fill")) options.cgroup = bound.procs();
    for (const auto& c : cases) {
        harness::HttpServer host{c.host};
        harness::check_case("addrpool-fill", {c.name, at(host.url("/wsman")), c.out, c.code}, options);
        EXPECT_EQ(action(host.requests().back()), DELETE) << c.name;
    }
}

}  // namespace
