/*
 * Runs the structured-report plugin on JSON reports from local files, HTTP, HTTPS and an SMB
 * share, and checks what it prints and its exit code. A harness::Case holds a label, the
 * arguments, the expected output and the expected code; harness::check_case runs the plugin and
 * compares both. Where the wording may vary, as with a refused certificate, the tests call
 * harness::run_plugin and look only at the code and a telling word.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/records.hpp"
#include "testing/run.hpp"
#include "testing/samba.hpp"
#include "testing/tls.hpp"

namespace {

using json = nlohmann::ordered_json;

TEST(StructuredReport, ReportsTheObject) {
    harness::TempDir dir;
    auto file = [&](const char* name, const char* content) { return dir.write(name, content); };
    const std::string ok = file("ok.json", R"({"message": "All 3 jobs done", "state": 0, "perfdata": "jobs=3;;;0"})");
    // In the raw string, \n stays two characters: a JSON escape that becomes a line break only
    // when the plugin decodes it.
    const std::string crit = file("crit.json", R"({"message": "Job 2 failed\nsee log", "state": 2})");
    const std::string no_state = file("no-state.json", R"({"message": "how is it?"})");
    // A bar separates text from perfdata in plugin output, so the one in the message must come out
    // as an exclamation mark; null perfdata must add no bar at all.
    const std::string bar = file("bar.json", R"({"message": "a|b", "state": 1, "perfdata": null})");
    const std::string own = file("own.json", R"({"text": "own keys", "level": 1, "values": "x=1"})");
    const std::string number = file("number.json", R"({"message": 42, "state": 3})");
    // With both keys empty, a complaint replaces the message and the state is 3, yet the perfdata
    // still appears because its key keeps its default. --always-ok turns the exit code of state 2
    // into 0 and adds its note after the message's last line.
    const harness::Case cases[] = {
        {"message, state 0 and perfdata", {"--filename", ok}, "All 3 jobs done|jobs=3;;;0\n", 0},
        {"state 2, a long message", {"--filename", crit}, "Job 2 failed\nsee log\n", 2},
        {"no state", {"--filename", no_state}, "how is it?\n", 3},
        {"a bar in the message", {"--filename", bar}, "a!b\n", 1},
        {"keys of one's own",
         {"--filename", own, "--message-key", "text", "--state-key", "level", "--perfdata-key", "values"},
         "own keys|x=1\n", 1},
        {"empty keys", {"--filename", ok, "--message-key", "", "--state-key", ""},
         "No message read: --message-key is empty.|jobs=3;;;0\n", 3},
        {"always ok", {"--filename", crit, "--always-ok"}, "Job 2 failed\nsee log (always ok)\n", 0},
        {"a number as message", {"--filename", number}, "42\n", 3},
    };
    for (const auto& c : cases) harness::check_case("structured-report", c);
}

TEST(StructuredReport, RefusesWhatIsNoReport) {
    harness::TempDir dir;
    // The state is spliced in as JSON text, so "2" with its quotes arrives as a string. Each call
    // writes state.json anew, so a case must run before the next file is made.
    auto state_file = [&](const char* state) {
        return dir.write("state.json", std::string(R"({"message": "m", "state": )") + state + "}");
    };
    struct Bad {
        const char* state;
        const char* shown;
    };
    // A state must be a JSON integer from 0 to 3: 2.0 is refused though it equals 2, and null is
    // refused with a complaint, unlike a missing state, which gives 3 and keeps the message.
    for (const auto& [state, shown] : {Bad{"5", "5"}, Bad{"-1", "-1"}, Bad{"\"2\"", "\"2\""}, Bad{"2.0", "2.0"},
                                       Bad{"true", "true"}, Bad{"null", "null"}}) {
        harness::check_case("structured-report",
                            {state, {"--filename", state_file(state)},
                             std::string("The value ") + shown + " under \"state\" is no state (0, 1, 2 or 3).\n", 3});
    }
    // JSON null and no source at all end alike. The test writes no a.json, so the case with both
    // sources also shows that the clash is reported before anything is read.
    const harness::Case cases[] = {
        {"null", {"--filename", dir.write("null.json", "null")}, "Nothing returned.\n", 3},
        {"no source", {}, "Nothing returned.\n", 3},
        {"a list", {"--filename", dir.write("list.json", "[1, 2]")}, "Expected a JSON object, got [1,2].\n", 3},
        {"no JSON", {"--filename", dir.write("text.json", "state: 0")},
         "ValueError: No JSON object could be decoded\n", 3},
        {"missing file", {"--filename", dir.path() + "/missing.json"},
         "I/O error \"No such file or directory\" while opening or reading " + dir.path() + "/missing.json\n", 3},
        {"both sources", {"--filename", "a.json", "--url", "http://127.0.0.1/"},
         "The --filename and -u / --url parameter are mutually exclusive. Please only use one.\n", 3},
        {"no protocol", {"--url", "status.json"}, "Could not parse the protocol of the url \"status.json\".\n", 3},
        {"two protocols", {"--url", "http://a://b"}, "Could not parse the protocol of the url \"http://a://b\".\n", 3},
        {"other protocol", {"--url", "ftp://host/status.json"}, "The protocol \"ftp\" is not supported.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("structured-report", c);
}

TEST(StructuredReport, OverHttpAndHttps) {
    // Both servers get the same single route; a request for another path, such as /gone below,
    // must end in a 404.
    const json routes = {{{"request", {{"path", "/status"}}},
                          {"answer", {{"json", {{"message", "served"}, {"state", 1}, {"perfdata", "n=1"}}}}}}};
    harness::HttpServer plain{{.extra = routes}};
    harness::check_case("structured-report", {"http", {"--url", plain.url("/status")}, "served|n=1\n", 1});

    harness::HttpServer tls{{.extra = routes, .tls = true}};
    // The run gets the test CA only through this bind. Without it the same request must fail on
    // the certificate, unless --insecure turns verification off.
    harness::check_case("structured-report", {"https, verified", {"--url", tls.url("/status")}, "served|n=1\n", 1},
                        {.binds = {harness::TestCa::shared().trusted()}});
    harness::check_case("structured-report",
                        {"https, --insecure", {"--url", tls.url("/status"), "--insecure"}, "served|n=1\n", 1});
    auto refused = harness::run_plugin("structured-report", {"--url", tls.url("/status")});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.out.find("certificate"), std::string::npos) << refused.out;
    auto missing = harness::run_plugin("structured-report", {"--url", plain.url("/gone")});
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("404"), std::string::npos) << missing.out;
}

// Large answers whose values fit are decoded whole and judged, over HTTP:
// one long text, a long list of numbers, records of about 10 MiB, and an
// object of 100 000 keys, which decodes within the run's bound.
TEST(StructuredReport, LargeAnswersThatFitDecode) {
    harness::TempDir dir;
    // Wraps one member, given as JSON text with its key, in an otherwise fixed object, so that all
    // four answers share one expected output.
    const auto report = [](const std::string& member) {
        return R"({"message": "large", "state": 0, "perfdata": "n=1", )" + member + "}";
    };
    std::string numbers = "[";
    // Seven-digit numbers from 1000000 to 1349999 with their commas make about 2.8 MB; the closing
    // bracket is added where the answer is put together.
    for (int i = 0; i < 350000; ++i) numbers += (i ? "," : "") + std::to_string(1000000 + i);
    std::string records = "[";
    // A record takes about 470 bytes, so 22000 of them come to some 10.3 million. dump() belongs
    // to the braced record alone, and a comma goes before each record but the first.
    for (int i = 0; i < 22000; ++i)
        records += (i ? "," : "") + json{{"id", 100000 + i},
                                         {"name", "Component " + std::to_string(i)},
                                         {"status", "operational"},
                                         {"updated_at", "2024-03-21T09:30:00.000Z"},
                                         {"position", i % 50},
                                         {"body", "Update " + std::to_string(i) + ": " + std::string(330, 'x')}}
                                            .dump();
    std::string keys = "{";
    for (int i = 0; i < 100000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const std::pair<const char*, std::string> answers[] = {
        {"text.json", report(R"("blob": ")" + std::string(4 << 20, 'a') + "\"")},
        {"numbers.json", report(R"("samples": )" + numbers + "]")},
        {"records.json", report(R"("components": )" + records + "]")},
        {"keys.json", report(R"("by_id": )" + keys + "}")},
    };
    json routes = json::array();
    for (const auto& [name, body] : answers)
        routes.push_back({{"request", {{"path", std::string("/") + name}}},
                          {"answer", {{"body_file", dir.write(name, body)}}}});
    // Index 2 is the records answer. The bound of 9437184 bytes makes the test fail if the records
    // shrink so far that the answer is no longer large.
    EXPECT_GT(answers[2].second.size(), std::size_t{9} << 20);
    harness::HttpServer server{{.extra = routes}};
    for (const auto& [name, body] : answers)
        harness::check_case("structured-report",
                            {name, {"--url", server.url(std::string("/") + name), "--timeout", "10"}, "large|n=1\n", 0});
}

// An answer of ordinary status records (13 fields: ids, names, dates, a
// null, yes/no values, a float), 25 000 of them in 8.5 MB, decodes whole,
// over HTTP and from a file: the answer's text is given back as it is
// decoded, so it is not held beside all of its values.
TEST(StructuredReport, OrdinaryRecordsDecode) {
    harness::TempDir dir;
    const std::string body =
        R"({"message": "ok 25000", "state": 0, "components": )" + harness::status_records(25000) + "}";
    EXPECT_GT(body.size(), 8500000u);
    const std::string file = dir.write("rec.json", body);
    harness::HttpServer server{
        {.extra = json::array({{{"request", {{"path", "/rec.json"}}}, {"answer", {{"body_file", file}}}}})}};
    const harness::Case cases[] = {
        {"over HTTP", {"-u", server.url("/rec.json"), "--timeout", "10"}, "ok 25000\n", 0},
        {"from a file", {"--filename", file}, "ok 25000\n", 0},
    };
    for (const auto& c : cases) harness::check_case("structured-report", c);
}

TEST(StructuredReport, FromSmbShare) {
    const auto& s = harness::samba();
    // path() gives the address without its scheme. The plugin must treat the share's content like
    // a local file: text that is no JSON ends in the same error.
    const harness::Case cases[] = {
        {"a JSON file", {"-u", "smb://" + s.path("data/status.json"), "--username", s.user, "--password", s.password},
         "Share is fine|files=3\n", 1},
        {"no JSON", {"-u", "smb://" + s.path("data/hello.txt"), "--username", s.user, "--password", s.password},
         "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : cases) harness::check_case("structured-report", c);
    auto refused = harness::run_plugin(
        "structured-report", {"-u", "smb://" + s.path("data/status.json"), "--username", s.user, "--password", "no"});
    EXPECT_EQ(refused.code, 3);
    // The missing message shows that nothing of the report got through with the wrong password.
    EXPECT_EQ(refused.out.find("Share is fine"), std::string::npos) << refused.out;
}

}  // namespace
