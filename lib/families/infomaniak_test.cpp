/*
 * Checks how answers are judged and how the slot listing chains its requests. The first test feeds
 * canned texts to get() and then tries one address that cannot be reached. The second runs the
 * listing against a local HTTP server, which the environment setting makes the API's base address,
 * and compares both the result and the requests the server recorded.
 */
#include "lib/families/infomaniak.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/env.hpp"
#include "testing/http.hpp"

namespace {

namespace infomaniak = lib::infomaniak;
using nlohmann::ordered_json;

// The first of the three strings is the answer's text, which get() then parses and judges like a
// fetched one.
infomaniak::Options canned(const ordered_json& answer) {
    infomaniak::Options options;
    options.TEST = std::vector<std::string>{answer.dump(), "", "0"};
    return options;
}

// Every answer, canned or fetched, is judged alike.
TEST(Infomaniak, JudgesAnswers) {
    // The first four answers are empty ones and stop in api::ask(). The others reach the "result"
    // check: one carries its own error description, and the last two, an object without "result"
    // and a bare 0, get the general message.
    const std::pair<ordered_json, std::string> failures[] = {
        {nullptr, "There was no result from https://api.test/x."},
        {ordered_json::object(), "There was no result from https://api.test/x."},
        {"", "There was no result from https://api.test/x."},
        {false, "There was no result from https://api.test/x."},
        {{{"result", "error"}, {"error", {{"code", "not_authorized"}, {"description", "Token invalid"}}}},
         "Token invalid"},
        {{{"data", ordered_json::array()}}, "The answer of https://api.test/x holds no \"result\": \"success\"."},
        {0, "The answer of https://api.test/x holds no \"result\": \"success\"."},
    };
    for (const auto& [answer, error] : failures) {
        auto r = infomaniak::get(canned(answer), "https://api.test/x");
        EXPECT_FALSE(r.ok) << answer;
        EXPECT_EQ(r.error, error);
    }
    infomaniak::Options unreachable;
    unreachable.TOKEN = "t";
    unreachable.TIMEOUT = 2;
    // Only the start of the message is compared, as the rest can differ with the system's own
    // wording of a refused connection.
    EXPECT_EQ(infomaniak::get(unreachable, "http://127.0.0.1:1/x").error.rfind("URL error", 0), 0u);
    // A success with nothing in "data" passes, because get() judges "result" and leaves the
    // payload to its callers.
    EXPECT_TRUE(infomaniak::get(canned({{"result", "success"}, {"data", {}}}), "u").ok);
}

// Describes one exchange for the test server: the request it matches, the bearer token it expects
// and the JSON it sends. The token has to equal options.TOKEN in the test below.
ordered_json get(std::string path, ordered_json query, ordered_json json) {
    return {{"request", {{"method", "GET"}, {"path", std::move(path)}, {"query", std::move(query)}}},
            {"auth", {{"bearer", "t0ken"}}},
            {"answer", {{"json", std::move(json)}}}};
}

// The listing asks for the products first, then the slots of each in the
// products' order, and stops at the first failure.
TEST(Infomaniak, SlotListing) {
    harness::HttpServer server{{.extra = {
        get("/1/swiss_backups", {{"account_id", "4 2"}},
            {{"result", "success"},
             {"data", {{{"id", 7}, {"customer_name", "Office"}, {"tags", {{{"name", "prod"}}}}},
                       {{"id", 9}, {"customer_name", "Lab"}, {"tags", ordered_json::array()}}}}}),
        get("/1/swiss_backups/7/slots", ordered_json::object(), {{"result", "success"}, {"data", {{{"id", 70}}}}}),
        get("/1/swiss_backups/9/slots", ordered_json::object(),
            {{"result", "error"}, {"error", {{"description", "Product locked"}}}}),
    }}};
    harness::EnvGuard env;
    // The base address is given with a trailing slash, yet the targets expected below start with a
    // single one.
    env.set("QMP_HOSTER_API_URL", server.url("/"));
    infomaniak::Options options;
    options.TOKEN = "t0ken";
    // The space in the account id exercises the quoting: it has to arrive as %20.
    auto r = infomaniak::get_swiss_backup_slots(options, "4 2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Product locked");
    const auto requests = server.requests();
    // Three requests were made although the result is a failure: the products, the slots of 7,
    // then those of 9, which failed. The assertion stops the test before the indexing below could
    // run past the end.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/1/swiss_backups?account_id=4%202");
    EXPECT_EQ(requests[1].target, "/1/swiss_backups/7/slots");
    EXPECT_EQ(requests[2].target, "/1/swiss_backups/9/slots");

    // The second account lists product 7 only, so its slots come from the exchange registered
    // above and the failing product 9 is not asked for.
    server.add(get("/1/swiss_backups", {{"account_id", "1"}},
                   {{"result", "success"},
                    {"data", {{{"id", 7}, {"customer_name", "Office"}, {"tags", {{{"name", "prod"}}}}}}}}));
    r = infomaniak::get_swiss_backup_slots(options, "1");
    ASSERT_TRUE(r.ok) << r.error;
    // ordered_json compares members in order, so this also fixes that the two product fields
    // follow those of the slots answer.
    EXPECT_EQ(r.value, ordered_json::parse(R"([{"result": "success", "data": [{"id": 70}],
        "product_customer_name": "Office", "product_tags": [{"name": "prod"}]}])"));
}

}  // namespace
