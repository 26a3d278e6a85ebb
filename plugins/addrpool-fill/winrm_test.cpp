#include "plugins/addrpool-fill/winrm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/base64.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using lib::winrm::Options;

const std::string FIXTURES = harness::source_dir() + "/plugins/addrpool-fill/fixtures/winrm";
const char* USER = "monitor";
const char* DOMAIN = "corp.example";
const char* PASSWORD = "pa$$ 'word";

Options basic_at(const std::string& url, const char* password = PASSWORD) {
    return {.WINRM_HOSTNAME = url, .WINRM_USERNAME = USER, .WINRM_PASSWORD = password, .WINRM_DOMAIN = DOMAIN,
            .WINRM_TRANSPORT = "basic"};
}

// The text of the first element of that local name in a request body.
std::string element(const std::string& body, const std::string& name) {
    const auto open = body.find(":" + name);
    if (open == std::string::npos) return {};
    const auto start = body.find('>', open) + 1;
    return body.substr(start, body.find('<', start) - start);
}

TEST(Winrm, EndpointAndUserFromTheSettings) {
    struct Row {
        std::string host;
        std::string transport;
        std::string url;
    };
    const Row rows[] = {
        {"win01", "ntlm", "https://win01:5986/wsman"},
        {"win01:15986", "ntlm", "https://win01:15986/wsman"},
        {"fd00::7", "ntlm", "https://[fd00::7]:5986/wsman"},
        {"[fd00::7]", "ntlm", "https://[fd00::7]:5986/wsman"},
        {"[fd00::7]:443", "ntlm", "https://[fd00::7]:443/wsman"},
        {"https://win01", "basic", "https://win01/wsman"},
        {"http://win01:5985/wsman", "ntlm", "http://win01:5985/wsman"},
        {"http://win01:5985/wsman", "kerberos", "http://win01:5985/wsman"},
    };
    for (const auto& row : rows) {
        Options o{.WINRM_HOSTNAME = row.host, .WINRM_USERNAME = "u", .WINRM_PASSWORD = "p",
                  .WINRM_TRANSPORT = row.transport};
        const auto url = lib::winrm::endpoint(o);
        EXPECT_TRUE(url.ok) << row.host << ": " << url.error;
        EXPECT_EQ(url.value, row.url) << row.host;
    }
    EXPECT_EQ(lib::winrm::user({.WINRM_USERNAME = "u"}), "u");
    EXPECT_EQ(lib::winrm::user({.WINRM_USERNAME = "u", .WINRM_DOMAIN = "ad.example"}), "u@ad.example");
}

TEST(Winrm, SettingsThatCannotWork) {
    struct Row {
        Options options;
        std::string error;
    };
    const Row rows[] = {
        {{.WINRM_USERNAME = "u", .WINRM_PASSWORD = "p"}, "No WinRM host is given."},
        {{.WINRM_HOSTNAME = "http://win01:5985/wsman", .WINRM_USERNAME = "u", .WINRM_PASSWORD = "p",
          .WINRM_TRANSPORT = "basic"},
         "Refusing Basic authentication over plain HTTP to http://win01:5985/wsman: the password would travel "
         "in clear. Use https:// or the ntlm or kerberos transport."},
        {{.WINRM_HOSTNAME = "win01", .WINRM_USERNAME = "u"},
         "The WinRM transport ntlm needs --winrm-username and --winrm-password."},
        {{.WINRM_HOSTNAME = "win01/x", .WINRM_USERNAME = "u", .WINRM_PASSWORD = "p"},
         "The WinRM host \"win01/x\" is neither a host name nor a URL."},
    };
    for (const auto& row : rows) EXPECT_EQ(lib::winrm::endpoint(row.options).error, row.error);
    // Kerberos takes the ticket of the credential cache: no password needed.
    EXPECT_TRUE(lib::winrm::endpoint({.WINRM_HOSTNAME = "win01", .WINRM_TRANSPORT = "kerberos"}).ok);
}

TEST(Winrm, EncodesScriptsAsUtf16LittleEndianBase64) {
    const std::pair<std::string, std::string> cases[] = {
        {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
        {"\xc3\xa4", "5AA="},               // U+00E4
        {"\xf0\x9f\x98\x80", "PdgA3g=="},   // U+1F600, a surrogate pair
        {"\xff", "/f8="},                   // no UTF-8: U+FFFD
        {"\xc0\x80", "/f/9/w=="},           // overlong: two U+FFFD
    };
    for (const auto& [script, encoded] : cases) EXPECT_EQ(lib::winrm::encode_ps(script), encoded) << script;
}

TEST(Winrm, ErrorRecordsAsPlainText) {
    EXPECT_EQ(lib::winrm::clixml_errors("#< CLIXML\r\n<Objs Version=\"1.1.0.1\" "
                                        "xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
                                        "<Obj S=\"progress\" RefId=\"0\"><MS><I64 N=\"SourceId\">1</I64></MS></Obj>"
                                        "<S S=\"Error\">Bad _x0026_ worse_x000D__x000A_</S>"
                                        "<S S=\"Warning\">not this</S><S S=\"Error\">end</S></Objs>"),
              "Bad & worse\r\nend");
    EXPECT_EQ(lib::winrm::clixml_errors("plain error\n"), "plain error\n");
    EXPECT_EQ(lib::winrm::clixml_errors("#< CLIXML\r\n<Objs"), "#< CLIXML\r\n<Objs");
}

class WinrmEndpoint : public ::testing::Test {
protected:
    harness::HttpServer server{{.routes = {FIXTURES}, .tls = true}};
};

TEST_F(WinrmEndpoint, RunsAScriptThroughEveryStep) {
    harness::TrustTestCa trust;
    const std::string script = "Get-DhcpServerv4ScopeStatistics -ComputerName 'it''s $x'";
    const auto run = lib::winrm::run_ps(basic_at(server.url("/wsman")), script);
    ASSERT_TRUE(run.ok) << run.error;
    // Output chunks are joined as bytes, so a character cut between two
    // answers comes out whole.
    EXPECT_EQ(run.value.stdout_text, "Scope 10.0.0.0 H\xc3\xa4llo\r\n");
    EXPECT_EQ(run.value.stderr_text,
              "Get-DhcpServerv4ScopeStatistics : Failed to enumerate scopes.\r\n"
              "    + FullyQualifiedErrorId : WIN32 1753\r\n");
    EXPECT_EQ(run.value.retc, 1);
    EXPECT_TRUE(run.value.args.empty());

    const auto requests = server.requests();
    const std::vector<std::string> actions = {
        "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create",
        "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command",
        "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive",
        "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive",
        "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive",
        "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal",
        "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete",
    };
    ASSERT_EQ(requests.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(element(r.body, "Action"), actions[i]) << i;
        EXPECT_EQ(r.header("content-type"), "application/soap+xml;charset=UTF-8");
        EXPECT_EQ(r.header("authorization"), "Basic bW9uaXRvckBjb3JwLmV4YW1wbGU6cGEkJCAnd29yZA==");
        EXPECT_EQ(element(r.body, "Selector Name"),
                  i == 0 ? "" : "0D7A2F10-5B4C-4E3A-9C61-2B7E8F0A1D33")
            << i;
    }
    // The script reaches PowerShell as one encoded argument, quotes and "$" untouched.
    const auto& command = requests[1].body;
    EXPECT_NE(command.find("<rsp:Command>powershell</rsp:Command><rsp:Arguments>-encodedcommand</rsp:Arguments>"
                           "<rsp:Arguments>" + lib::winrm::encode_ps(script) + "</rsp:Arguments>"),
              std::string::npos)
        << command;
    EXPECT_NE(requests[2].body.find("CommandId=\"9F3C1E22-7A4B-4C8D-B1E0-6D5F4A3B2C11\""), std::string::npos);
    EXPECT_NE(requests[5].body.find("/signal/terminate</rsp:Code>"), std::string::npos);
}

TEST_F(WinrmEndpoint, CmdCommandsKeepTheirParameters) {
    harness::TrustTestCa trust;
    const auto run = lib::winrm::run_cmd(basic_at(server.url("/wsman")), "ipconfig", {"/all", "<&>"});
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.value.retc, 1);
    // cmd.exe's error text is no CLIXML and is not touched.
    EXPECT_TRUE(run.value.stderr_text.starts_with("#< CLIXML"));
    EXPECT_NE(server.requests()[1].body.find("<rsp:Command>ipconfig</rsp:Command><rsp:Arguments>/all</rsp:Arguments>"
                                             "<rsp:Arguments>&lt;&amp;&gt;</rsp:Arguments>"),
              std::string::npos);
}

TEST_F(WinrmEndpoint, FailuresGiveNoRecord) {
    struct Row {
        const char* name;
        Options options;
        bool trusted;
        std::string error_start;
        std::size_t requests;
    };
    const Row rows[] = {
        {"wrong password", basic_at(server.url("/wsman"), "wrong"), true, "HTTP error \"401 Unauthorized\"", 1},
        {"untrusted certificate", basic_at(server.url("/wsman")), false, "URL error", 0},
        {"host refuses", basic_at(server.url("/denied")), true, "WinRM fault: Access is denied.", 1},
        {"basic over http", basic_at("http://127.0.0.1:" + std::to_string(server.port()) + "/wsman"), true,
         "Refusing Basic authentication over plain HTTP", 0},
    };
    for (const auto& row : rows) {
        const auto before = server.requests().size();
        std::optional<harness::TrustTestCa> trust;
        if (row.trusted) trust.emplace();
        const auto run = lib::winrm::run_ps(row.options, "Get-Date");
        EXPECT_FALSE(run.ok) << row.name;
        EXPECT_TRUE(run.error.starts_with(row.error_start)) << row.name << ": " << run.error;
        EXPECT_EQ(run.error.find(PASSWORD), std::string::npos) << row.name;
        EXPECT_EQ(server.requests().size() - before, row.requests) << row.name;
    }
}

// A host's fault in the language of its system, read in the charset its
// answer carries: a byte order mark first, then the charset its
// Content-Type names, then its declaration.
TEST(WinrmEndpointFault, TextIsReadInTheCharsetItsAnswerCarries) {
    harness::TrustTestCa trust;
    std::string fault = harness::read_file(FIXTURES + "/access-denied.xml");
    fault.replace(fault.find("<f:Message>Access is denied. "), std::string("<f:Message>Access is denied. ").size(),
                  "<f:Message>Accès refusé.");
    const struct {
        const char* declared;
        const char* encoding;  // of the bytes
        const char* content_type;
    } rows[] = {
        {"ISO-8859-1", "ISO-8859-1", "application/soap+xml;charset=ISO-8859-1"},
        {"ISO-8859-1", "ISO-8859-1", "application/soap+xml"},
        {"ISO-8859-1", "UTF-8", "application/soap+xml;charset=UTF-8"},
        {"UTF-16", "UTF-16", "application/soap+xml;charset=UTF-16"},
        {"UTF-16", "UTF-16", "application/soap+xml;charset=ISO-8859-1"},
        {"UTF-16", "UTF-16LE", "application/soap+xml;charset=UTF-16"},
        {"UTF-32", "UTF-32LE", "application/soap+xml;charset=utf-32"},
    };
    for (const auto& row : rows) {
        std::string body = fault;
        body.replace(body.find("utf-8"), 5, row.declared);
        harness::HttpServer server{{.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                                              {"answer",
                                               {{"status", 500},
                                                {"headers", {{"Content-Type", row.content_type}}},
                                                {"charset", row.encoding},
                                                {"body", body}}}},
                                    .tls = true}};
        const auto run = lib::winrm::run_ps(basic_at(server.url("/wsman")), "Get-Date");
        EXPECT_FALSE(run.ok) << row.encoding << ", " << row.content_type;
        EXPECT_EQ(run.error, "WinRM fault: Accès refusé.") << row.encoding << ", " << row.content_type;
    }
}

TEST_F(WinrmEndpoint, NtlmNegotiatesOnAKeptConnection) {
    harness::TrustTestCa trust;
    const auto run = lib::winrm::run_ps(
        {.WINRM_HOSTNAME = server.url("/wsman"), .WINRM_USERNAME = USER, .WINRM_PASSWORD = PASSWORD,
         .WINRM_TRANSPORT = "ntlm"},
        "Get-Date");
    // The stand-in speaks no NTLM: the first round is all there is.
    EXPECT_FALSE(run.ok);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].header("authorization").value_or("").starts_with("NTLM TlRMTVNTUAAB"))
        << requests[0].header("authorization").value_or("");
    EXPECT_NE(requests[0].header("connection"), "close");
}

// A host that never ends the command, whether it times out each Receive or
// answers at once with a running state and nothing in it, ends the run
// instead of being asked forever; the shell is still deleted.
TEST(WinrmEndpointSilent, GivesUpOnACommandThatNeverEnds) {
    harness::TrustTestCa trust;
    const std::string empty_running =
        harness::read_file(FIXTURES + "/receive-running.xml");
    const auto stream = empty_running.find("<rsp:Stream");
    const auto stream_end = empty_running.find("</rsp:Stream>") + std::string("</rsp:Stream>").size();
    const std::string no_output = empty_running.substr(0, stream) + empty_running.substr(stream_end);
    const nlohmann::ordered_json headers = {{"Content-Type", "application/soap+xml;charset=UTF-8"}};
    const struct {
        const char* name;
        nlohmann::ordered_json receive;
    } rows[] = {
        {"time-outs", {{"status", 500}, {"headers", headers}, {"body_file", FIXTURES + "/receive-timed-out.xml"}}},
        {"running, no output", {{"status", 200}, {"headers", headers}, {"body", no_output}}},
    };
    for (const auto& row : rows) {
        harness::HttpServer server{{.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                                              {"answers",
                                               {{{"status", 200}, {"headers", headers},
                                                 {"body_file", FIXTURES + "/create.xml"}},
                                                {{"status", 200}, {"headers", headers},
                                                 {"body_file", FIXTURES + "/command.xml"}},
                                                row.receive}}},
                                    .tls = true}};
        const auto run = lib::winrm::run_ps(basic_at(server.url("/wsman")), "Get-Date");
        EXPECT_FALSE(run.ok) << row.name;
        EXPECT_EQ(run.error, "The WinRM host did not end the command: 6 answers in a row brought neither output "
                             "nor its end")
            << row.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u + lib::winrm::IDLE_RECEIVES + 1) << row.name;
        EXPECT_EQ(element(requests.back().body, "Action"), "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete")
            << row.name;
    }
}

// A host that keeps sending output without ending the command is received
// from up to the bound of every answer, no further; the shell is deleted.
TEST(WinrmEndpointSilent, OutputBeyondTheAnswerLimitEndsTheCommand) {
    harness::TrustTestCa trust;
    const std::string running = harness::read_file(FIXTURES + "/receive-running.xml");
    const std::string chunk = "U2NvcGUgMTAuMC4wLjAgSMM=";
    const std::string mebibyte = lib::base64::encode(std::string(std::size_t{1} << 20, 'x'));
    const std::string big = running.substr(0, running.find(chunk)) + mebibyte +
                            running.substr(running.find(chunk) + chunk.size());
    const nlohmann::ordered_json headers = {{"Content-Type", "application/soap+xml;charset=UTF-8"}};
    harness::HttpServer server{{.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                                          {"answers",
                                           {{{"headers", headers}, {"body_file", FIXTURES + "/create.xml"}},
                                            {{"headers", headers}, {"body_file", FIXTURES + "/command.xml"}},
                                            {{"headers", headers}, {"body", big}}}}},
                                .tls = true}};
    const auto run = lib::winrm::run_ps(basic_at(server.url("/wsman")), "Get-Date");
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "The WinRM host sent more than 16 MiB of output");
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u + 17 + 1);
    EXPECT_EQ(element(requests.back().body, "Action"), "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete");
}

// Every request after the Create sends the ShellId back, and every one
// after the Command the CommandId: an id longer than any a host gives ends
// the run (the shell it created deleted), whatever it would take.
TEST(WinrmEndpointIds, IdsNoHostGivesEndTheRun) {
    harness::TrustTestCa trust;
    const std::string shell = "0D7A2F10-5B4C-4E3A-9C61-2B7E8F0A1D33";
    const std::string command = "9F3C1E22-7A4B-4C8D-B1E0-6D5F4A3B2C11";
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const nlohmann::ordered_json headers = {{"Content-Type", "application/soap+xml;charset=UTF-8"}};
    const auto answer = [&](const std::string& body) {
        return nlohmann::ordered_json{{"headers", headers}, {"body", body}};
    };
    const std::string create = harness::read_file(FIXTURES + "/create.xml");
    const std::string started = harness::read_file(FIXTURES + "/command.xml");
    const struct {
        const char* name;
        std::string create, command;
        std::string error;
        std::vector<std::string> actions;
    } rows[] = {
        {"a ShellId of 257 bytes", replaced(create, shell, std::string(257, 'S')), started,
         "The WinRM host sent a ShellId of more than 256 bytes", {"transfer/Create"}},
        {"a CommandId of 257 bytes", create, replaced(started, command, std::string(257, 'C')),
         "The WinRM host sent a CommandId of more than 256 bytes",
         {"transfer/Create", "shell/Command", "transfer/Delete"}},
        {"ids of 256 bytes", replaced(create, shell, std::string(256, 'S')),
         replaced(started, command, std::string(256, 'C')),
         "The WinRM host did not end the command: 6 answers in a row brought neither output nor its end", {}},
    };
    for (const auto& row : rows) {
        harness::HttpServer server{{.extra = {{"request", {{"method", "POST"}, {"path", "/wsman"}}},
                                              {"answers",
                                               {answer(row.create), answer(row.command),
                                                {{"status", 500}, {"headers", headers},
                                                 {"body_file", FIXTURES + "/receive-timed-out.xml"}}}}},
                                    .tls = true}};
        const auto run = lib::winrm::run_ps(basic_at(server.url("/wsman")), "Get-Date");
        EXPECT_FALSE(run.ok) << row.name;
        EXPECT_EQ(run.error, row.error) << row.name;
        if (row.actions.empty()) continue;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), row.actions.size()) << row.name;
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_TRUE(element(requests[i].body, "Action").ends_with(row.actions[i])) << row.name << ", " << i;
    }
}

}  // namespace
