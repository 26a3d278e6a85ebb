/*
 * Checks path lookup against one shared constant document: what is found, what counts as missing,
 * and which values pass as numbers. The failure cases compare whole exception texts, so a change
 * of wording in the library breaks them.
 */
#include "lib/jsonpath.hpp"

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
    // Comparing addresses shows that get() refers to the node inside the document and not to a
    // copy.
    EXPECT_EQ(&get(ANSWER, "results"), &ANSWER["results"]);
}

TEST(JsonPath, MissingValuesAreNamedByTheirPath) {
    // "a.b" is missing although the document has such a key, because the dot splits it into "a"
    // and "b". "results." ends in an empty part, which is looked up as the key "".
    for (const char* path : {"results.latest.version", "items.2.name", "items.-1", "items.x", "items.01x",
                             "count.value", "a.b", "", "results.", "items..name"}) {
        EXPECT_EQ(find(ANSWER, path), nullptr) << path;
        try {
            (void)get(ANSWER, path);
            // Reached only when get() returned instead of throwing.
            ADD_FAILURE() << path;
        } catch (const lib::jsonpath::Missing& e) {
            EXPECT_EQ(std::string(e.what()), std::string("missing \"") + path + "\" in the answer");
        }
    }
    // Catching by std::runtime_error pins down that Missing can be handled as one.
    EXPECT_THROW((void)get(ordered_json::parse("[]"), "0"), std::runtime_error);
}

TEST(JsonPath, NumbersAreCheckedWhereTheyAreRead) {
    const auto answer = ordered_json::parse(R"({"n": [3, 2.5, "4", true, null, {"x": 1}]})");
    EXPECT_EQ(lib::jsonpath::get_number(answer, "n.0"), 3);
    EXPECT_EQ(*lib::jsonpath::find_number(answer, "n.1"), 2.5);
    // Null and out of range look the same through find_number(); get_number() below tells them
    // apart by exception type.
    EXPECT_EQ(lib::jsonpath::find_number(answer, "n.4"), nullptr);
    EXPECT_EQ(lib::jsonpath::find_number(answer, "n.9"), nullptr);
    EXPECT_THROW((void)lib::jsonpath::get_number(answer, "n.4"), lib::jsonpath::NotANumber);
    EXPECT_THROW((void)lib::jsonpath::get_number(answer, "n.9"), lib::jsonpath::Missing);
    const std::pair<const char*, const char*> refused[] = {
        {"n.2", R"("n.2" in the answer is no number: "4")"},
        {"n.3", R"("n.3" in the answer is no number: true)"},
        {"n.5", R"("n.5" in the answer is no number: {"x":1})"},
    };
    for (const auto& [path, text] : refused) {
        try {
            (void)lib::jsonpath::find_number(answer, path);
            ADD_FAILURE() << path;
        } catch (const lib::jsonpath::NotANumber& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

}  // namespace
