#include "lib/core/jsonpath.hpp"

#include <string>
#include <string_view>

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

// The values parse() builds are the ones nlohmann's own parser builds.
TEST(JsonPath, ParsesAsNlohmannDoes) {
    for (const char* text :
         {"null", "true", "0", "-0", "-12", "18446744073709551615", "-9223372036854775808", "1.5e300", "2.5",
          "\"\"", "\"\\u00e4\\ud83d\\ude00 \\\"q\\\"\"", "\"a text longer than fifteen bytes\"", "[]", "{}",
          "[[], {}, [[1]], {\"a\": {\"b\": [null, false]}}]", "{\"z\": 1, \"a\": 2, \"m\": [3]}",
          "{\"a\": 1, \"a\": {\"b\": 2}}", "{\"a\": 1, \"b\": [2], \"a\": 3, \"c\": {}}",
          "\xEF\xBB\xBF[1]", " \n[1 , 2]\t"}) {
        const auto value = lib::jsonpath::parse(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(value->dump(), ordered_json::parse(text).dump()) << text;
    }
    for (const char* text : {"[1] [2]", "{\"a\" 1}", "[1, /* c */ 2]", "\"\x01\"", "1e400", "\"\xff\""})
        EXPECT_EQ(lib::jsonpath::parse(text), std::nullopt) << text;
}

// `n` items in a list.
std::string list_of(std::string_view item, std::size_t n) {
    std::string text = "[";
    text.reserve(n * (item.size() + 1) + 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text + "]";
}

// What a text decodes into has a budget, checked while it is parsed: a text
// that takes the parser more passes up to it and fails past it, whatever
// the size of its text. The budget is on the values built (a few bytes of
// text become 50 to 100 bytes of values) and on what the parser keeps of
// the text (long texts, and the whitespace and brackets between strings and
// numbers, which it keeps whole).
TEST(JsonPath, DecodingHasABudget) {
    const std::size_t MiB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::string text;
        bool passes;
    };
    const Case cases[] = {
        {"numbers", list_of("0", 300000), true},
        {"more numbers", list_of("0", 450000), false},
        {"empty texts", list_of("\"\"", 220000), true},
        {"more empty texts", list_of("\"\"", 320000), false},
        {"15 MiB of empty texts", list_of("\"\"", 15 * MiB / 3), false},
        {"texts of their own blocks", list_of("\"aaaaaaaaaaaaaaaa\"", 170000), true},
        {"more such texts", list_of("\"aaaaaaaaaaaaaaaa\"", 240000), false},
        {"empty objects", list_of("{}", 220000), true},
        {"15 MiB of empty objects", list_of("{}", 15 * MiB / 3), false},
        {"objects of one member", list_of("{\"a\":0}", 150000), true},
        {"more objects of one member", list_of("{\"a\":0}", 220000), false},
        {"nested lists", list_of("[0,0,0]", 130000), true},
        {"more nested lists", list_of("[0,0,0]", 200000), false},
        {"a long text", "[\"" + std::string(3 * MiB, 'a') + "\"]", true},
        {"a longer text", "[\"" + std::string(4 * MiB, 'a') + "\"]", false},
        {"a long number", "[0." + std::string(3 * MiB, '0') + "1]", true},
        {"a longer number", "[0." + std::string(4 * MiB, '0') + "1]", false},
        {"whitespace kept whole", std::string(15 * MiB, ' ') + "[0]", false},
        // A syntax error's text writes each line break as "<U+000A>".
        {"line breaks kept whole", "[0," + std::string(MiB / 2, '\n') + "1]", true},
        {"more line breaks", "[0," + std::string(MiB, '\n') + "1]", false},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(lib::jsonpath::parse(c.text).has_value(), c.passes) << c.name;
        } catch (const lib::jsonpath::TooLarge& e) {
            EXPECT_FALSE(c.passes) << c.name;
            EXPECT_STREQ(e.what(), "JSON takes more than 32 MiB to decode") << c.name;
        }
    }
    try {
        (void)lib::jsonpath::parse(list_of("\"\"", 320000), "The answer of https://status.example.com/");
        ADD_FAILURE() << "decoded past the budget";
    } catch (const lib::jsonpath::TooLarge& e) {
        EXPECT_STREQ(e.what(), "The answer of https://status.example.com/ takes more than 32 MiB to decode");
    }
    // A text the parser stops at early is no JSON, however long.
    EXPECT_EQ(lib::jsonpath::parse("x" + std::string(15 * MiB, ' ')), std::nullopt);
    EXPECT_EQ(lib::jsonpath::parse("<html>" + std::string(15 * MiB, ' ')), std::nullopt);
}

// An answer of the size services send, tens of thousands of records of a
// dozen fields, decodes whole.
TEST(JsonPath, RealisticAnswersPass) {
    ordered_json components = ordered_json::array();
    for (int i = 0; i < 20000; ++i)
        components.push_back({{"id", 100000 + i},
                              {"name", "Component " + std::to_string(i)},
                              {"status", i % 7 ? "operational" : "degraded_performance"},
                              {"created_at", "2024-03-21T09:30:00.000Z"},
                              {"updated_at", "2024-03-21T09:30:00.000Z"},
                              {"position", i % 50},
                              {"description", nullptr},
                              {"showcase", false},
                              {"group_id", "grp" + std::to_string(i % 97)},
                              {"page_id", "xyz123abc456"},
                              {"group", false},
                              {"only_show_if_degraded", i % 2 == 0}});
    const ordered_json answer = {{"page", {{"name", "Example"}}}, {"components", std::move(components)}};
    for (const int indent : {-1, 2}) {
        const auto value = lib::jsonpath::parse(answer.dump(indent));
        ASSERT_TRUE(value) << indent;
        EXPECT_EQ(*value, answer);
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
