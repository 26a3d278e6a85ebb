// What the WildFly plugins share, run on every one of them: the request they
// send, digest authentication on both routes, domain mode, and how a failed
// request or operation ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/tls.hpp"
#include "testing/wildfly.hpp"

namespace {

using json = nlohmann::ordered_json;

// Each loop below hands these names to run_plugin and reuses them as the case name, so a failure
// tells which program broke. A program added here has to meet every shared expectation, including
// the exact error texts.
const std::vector<std::string> PROGRAMS = {"jee-heap",        "jee-runtime",     "jee-collector",
                                           "jee-twophase-pools", "jee-plain-pools", "jee-deployments",
                                           "jee-node-state",  "jee-workers"};

// The bars in the description are there on purpose: in a monitoring plugin's output a bar starts
// the performance data, so the expected text has "!x!" where the server sent "|x|".
const json FAILED = {{"outcome", "failed"}, {"failure-description", "Permission denied: |x|"}, {"rolled-back", true}};

TEST(WildflyPrograms, FailedOperationEndsUnknownOrAlwaysOk) {
    harness::Wildfly server;
    // An empty object names no member to match, so this one answer serves whatever operation each
    // program sends.
    server.answer_json(json::object(), FAILED);
    const std::string error = R"(Error fetching data: "{"outcome":"failed","failure-description":"Permission denied: !x!","rolled-back":true}")";
    for (const auto& program : PROGRAMS) {
        // Calling args() on every round is fine: the first call registers the 404 fallback and
        // empties the list of paths, and later calls only build the arguments.
        harness::check_case(harness::run_plugin(program, server.args()), {program.c_str(), {}, error + "\n", 3});
        if (program == "jee-collector") continue;  // it has no --always-ok
        // The option keeps the error text, adds a suffix and turns exit code 3 into 0.
        harness::check_case(harness::run_plugin(program, server.args({"--always-ok"})),
                            {program.c_str(), {}, error + " (always ok)\n", 0});
    }
}

TEST(WildflyPrograms, RefusedLoginAndUnreachableServerEndUnknown) {
    harness::Wildfly server;
    // The prepared answer is a success, so an exit code of 3 below can only come from the login or
    // the connection.
    server.answer_json(json::object(), {{"outcome", "success"}, {"result", "running"}});
    const std::string refused = "HTTP error \"401 Unauthorized\" while fetching " + server.server().url("/management");
    const harness::RefusingPort nobody;
    const std::string closed = nobody.url();
    for (const auto& program : PROGRAMS) {
        auto args = server.args();
        // This relies on args() putting the password last, which holds only while no further
        // arguments are passed to it.
        args.back() = "wrong";  // the password
        harness::check_case(harness::run_plugin(program, args), {program.c_str(), {}, refused + "\n", 3});
        const auto unreachable = harness::run_plugin(program, {"--url", closed, "--username", "u", "--password", "p"});
        EXPECT_EQ(unreachable.code, 3) << program;
        EXPECT_TRUE(unreachable.out.starts_with("URL error \"")) << program << ": " << unreachable.out;
    }
}

// The digest's hashes are OpenSSL's, also over plain http: where it cannot
// be loaded, the login ends naming the library, not with the server's 401
// as though the password were wrong, and no operation goes out.
TEST(WildflyPrograms, DigestLoginWithoutOpenSslNamesTheLibrary) {
    harness::Wildfly server;
    server.answer_json({{"operation", "read-attribute"}}, {{"outcome", "success"}, {"result", "running"}});
    const auto run = harness::run_plugin("jee-node-state", server.args(), {.setup = harness::WITHOUT_OPENSSL});
    // Only the start and the end of the line are compared; the loader's own message stands between
    // them.
    EXPECT_TRUE(run.out.starts_with("URL error \"The TLS library \"libssl.so.3\" could not be loaded: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\" for " + server.server().url("/management") + "\n")) << run.out;
    EXPECT_EQ(run.code, 3);
    // operations() counts only requests with a Digest header, so an unauthenticated first request
    // would not fail this check.
    EXPECT_TRUE(server.operations().empty());
}

// The operation goes out as a JSON text with its members in their fixed
// order, as a POST with that content type.
TEST(WildflyPrograms, RequestBody) {
    harness::Wildfly server;
    server.answer_json(json::object(), {{"outcome", "success"}, {"result", json::array()}});
    const auto run = harness::run_plugin("jee-plain-pools", server.args());
    harness::check_case(run, {"no pools", {}, "No datasources found.\n", 0});
    const auto sent = server.operations();
    // An assertion that stops the test, because the lines below index sent[0]. The unauthenticated
    // first round is already filtered out, which leaves one request for one operation.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/management");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The body is compared as text, so the spaces after colons and commas count as well as the
    // member order.
    EXPECT_EQ(sent[0].body,
              R"({"operation": "read-resource", "include-runtime": "true", "recursive": "true", )"
              R"("address": [{"subsystem": "datasources"}, {"data-source": "*"}, {"statistics": "pool"}]})");
}

// --no-proxy reaches the server directly and still logs in.
TEST(WildflyPrograms, DigestAuthenticationWithoutProxy) {
    harness::Wildfly server;
    server.answer_json({{"operation", "read-attribute"}}, {{"outcome", "success"}, {"result", "running"}});
    const harness::RefusingPort dead_proxy;
    const harness::RunOptions through_dead_proxy{.env = {{"http_proxy", dead_proxy.url()}}};
    const auto direct = harness::run_plugin("jee-node-state", server.args({"--no-proxy"}), through_dead_proxy);
    // The answer matches on `operation` alone, so every attribute read gets "running", even the
    // version behind the "v".
    harness::check_case(direct, {"no proxy", {},
                                 "Server status \"running\", Launch Type running, Running Mode running, vrunning"
                                 "|'server-state'=0;1;2;0;3\n",
                                 0});
    // The counter-check: the same environment without --no-proxy must fail, or the first run would
    // prove nothing about the option.
    const auto proxied = harness::run_plugin("jee-node-state", server.args(), through_dead_proxy);
    EXPECT_EQ(proxied.code, 3);
    EXPECT_TRUE(proxied.out.starts_with("URL error \"")) << proxied.out;
}

TEST(WildflyPrograms, DomainModeAddressesOneServer) {
    harness::Wildfly server;
    // Host and server name are percent-encoded as single path segments: "node 1" becomes node%201,
    // and "app/1" becomes app%2F1, so its slash does not split the path.
    server.answer_json(json::object(), {{"outcome", "success"}, {"result", json::array()}},
                       "/management/host/node%201/server/app%2F1");
    const auto run = harness::run_plugin(
        "jee-deployments", server.args({"--mode", "domain", "--node", "node 1", "--instance", "app/1"}));
    harness::check_case(run, {"domain", {}, "0 Deployments checked, everything is ok.\n", 0});

    const std::string refused = "--mode domain needs the host and the server to address: give --node and --instance.\n";
    // Either name alone is refused just like neither, with the same message for every program.
    for (const auto& program : PROGRAMS)
        for (const std::vector<std::string>& given : {std::vector<std::string>{"--node", "node1"},
                                                       std::vector<std::string>{"--instance", "app1"},
                                                       std::vector<std::string>{}}) {
            auto args = server.args({"--mode", "domain"});
            args.insert(args.end(), given.begin(), given.end());
            harness::check_case(harness::run_plugin(program, args), {program.c_str(), {}, refused, 3});
        }
    // The one operation is that of the successful run above; the refused runs added none.
    EXPECT_EQ(server.operations().size(), 1u);
}

TEST(WildflyPrograms, UserAndPasswordAreRequired) {
    for (const auto& program : PROGRAMS) {
        // No server is needed, as the arguments are rejected first. This message is looked for on
        // stderr, unlike the errors above, which are checked in the output.
        const auto run = harness::run_plugin(program, {"--password", "p"});
        EXPECT_EQ(run.code, 3) << program;
        EXPECT_NE(run.err.find("the following arguments are required: --username"), std::string::npos)
            << program << ": " << run.err;
    }
}

}  // namespace
