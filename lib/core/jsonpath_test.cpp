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

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects and lists in turn: {"a": [{"a": [...]}]}.
std::string mixed(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += i % 2 ? "[" : "{\"a\": ";
        close.insert(0, i % 2 ? "]" : "}");
    }
    return open + "1" + close;
}

TEST(JsonPath, ParsesOutsideJsonUpToTheDepthLimit) {
    using lib::jsonpath::MAX_DEPTH;
    using lib::jsonpath::parse;
    ASSERT_TRUE(parse(nested(MAX_DEPTH)));
    ASSERT_TRUE(parse(mixed(MAX_DEPTH)));
    EXPECT_EQ(parse(R"({"a": [1, {"b": "x"}]})")->dump(), R"({"a":[1,{"b":"x"}]})");
    // Brackets inside strings, escaped quotes included, are no nesting.
    const std::string in_strings = "[\"" + std::string(500, '[') + "\\\"{{{{\", \"]\"]";
    ASSERT_TRUE(parse(in_strings));
    EXPECT_EQ((*parse(in_strings))[1], "]");
    for (const char* text : {"", "<html>", "{\"a\": 1", "[1, 2,]"}) EXPECT_EQ(parse(text), std::nullopt) << text;
}

TEST(JsonPath, RefusesJsonNestedDeeperThanTheLimit) {
    for (const std::string& text :
         {nested(lib::jsonpath::MAX_DEPTH + 1), mixed(lib::jsonpath::MAX_DEPTH + 1), nested(100000)}) {
        try {
            (void)lib::jsonpath::parse(text);
            ADD_FAILURE() << text.size();
        } catch (const lib::jsonpath::TooDeep& e) {
            EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 100 levels");
        }
    }
}

TEST(JsonPath, NumbersAreCheckedWhereTheyAreRead) {
    const auto answer = ordered_json::parse(R"({"n": [3, 2.5, "4", true, null, {"x": 1}]})");
    EXPECT_EQ(lib::jsonpath::get_number(answer, "n.0"), 3);
    EXPECT_EQ(*lib::jsonpath::find_number(answer, "n.1"), 2.5);
    EXPECT_EQ(lib::jsonpath::find_number(answer, "n.4"), nullptr);
    EXPECT_EQ(lib::jsonpath::find_number(answer, "n.9"), nullptr);
    EXPECT_THROW((void)lib::jsonpath::get_number(answer, "n.4"), lib::jsonpath::WrongType);
    EXPECT_THROW((void)lib::jsonpath::get_number(answer, "n.9"), lib::jsonpath::Missing);
    const std::pair<const char*, const char*> refused[] = {
        {"n.2", R"("n.2" is no number in the answer: 4)"},
        {"n.3", R"("n.3" is no number in the answer: True)"},
        {"n.5", R"("n.5" is no number in the answer: {'x': 1})"},
    };
    for (const auto& [path, text] : refused) {
        try {
            (void)lib::jsonpath::find_number(answer, path);
            ADD_FAILURE() << path;
        } catch (const lib::jsonpath::WrongType& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(JsonPath, NumbersAlsoFromText) {
    const auto answer = ordered_json::parse(R"({"n": 12, "f": 0.9876, "t": "12.34", "big": 1711000000123,
        "blank": " 7 ", "word": "many", "inf": "inf", "yes": true, "none": null, "list": [1]})");
    EXPECT_EQ(lib::jsonpath::number(answer, "n"), 12);
    EXPECT_EQ(lib::jsonpath::number(answer, "f"), 0.9876);
    EXPECT_EQ(lib::jsonpath::number(answer, "t"), 12.34);
    EXPECT_EQ(lib::jsonpath::number(answer, "big"), 1711000000123.0);
    EXPECT_EQ(lib::jsonpath::number(answer, "blank"), 7);
    const std::pair<const char*, const char*> refused[] = {
        {"word", "\"word\" is no number in the answer: many"},
        {"inf", "\"inf\" is no number in the answer: inf"},
        {"yes", "\"yes\" is no number in the answer: True"},
        {"none", "\"none\" is no number in the answer: None"},
        {"list", "\"list\" is no number in the answer: [1]"},
    };
    for (const auto& [path, text] : refused) {
        try {
            (void)lib::jsonpath::number(answer, path);
            ADD_FAILURE() << path;
        } catch (const lib::jsonpath::WrongType& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    EXPECT_THROW((void)lib::jsonpath::number(answer, "gone"), lib::jsonpath::Missing);
}

TEST(JsonPath, Lists) {
    EXPECT_EQ(&lib::jsonpath::list(ANSWER, "items"), &ANSWER["items"]);
    try {
        (void)lib::jsonpath::list(ANSWER, "results");
        ADD_FAILURE();
    } catch (const lib::jsonpath::WrongType& e) {
        EXPECT_EQ(std::string(e.what()),
                  "\"results\" is no list in the answer: {'current': {'version': '8.0.36'}, 'empty': None}");
    }
}

TEST(JsonPath, TruthyValues) {
    for (const char* set : {"true", "1", "-0.5", "\"0\"", "\"no\"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(lib::jsonpath::truthy(ordered_json::parse(set))) << set;
    for (const char* unset : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(lib::jsonpath::truthy(ordered_json::parse(unset))) << unset;
}

}  // namespace
