#include "lib/core/jsonpath.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;
using lib::jsonpath::find;
using lib::jsonpath::get;

const ordered_json ANSWER = ordered_json::parse(R"({
    "results": {"current": {"version": "8.0.36"}, "empty": null},
    "items": [{"name": "a"}, {"name": "b", "tags": ["x", "y"]}],
    "a.b": 1,
    "count": 0
})");

TEST(JsonPath, ReadsKeysAndListIndexes) {
    EXPECT_EQ(get(ANSWER, "results.current.version"), "8.0.36");
    EXPECT_EQ(get(ANSWER, "items.1.name"), "b");
    EXPECT_EQ(get(ANSWER, "items.1.tags.0"), "x");
    EXPECT_EQ(get(ANSWER, "count"), 0);
    EXPECT_TRUE(get(ANSWER, "results.empty").is_null());
    EXPECT_EQ(&get(ANSWER, "results"), &ANSWER["results"]);
}

TEST(JsonPath, MissingValuesAreNamedByTheirPath) {
    for (const char* path : {"results.latest.version", "items.2.name", "items.-1", "items.x", "items.01x",
                             "count.value", "a.b", "", "results.", "items..name"}) {
        EXPECT_EQ(find(ANSWER, path), nullptr) << path;
        try {
            (void)get(ANSWER, path);
            ADD_FAILURE() << path;
        } catch (const lib::jsonpath::Missing& e) {
            EXPECT_EQ(std::string(e.what()), std::string("missing \"") + path + "\" in the answer");
        }
    }
    EXPECT_THROW((void)get(ordered_json::parse("[]"), "0"), std::runtime_error);
}

}  // namespace
