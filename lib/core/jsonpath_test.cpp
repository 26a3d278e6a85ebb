#include "lib/core/jsonpath.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/records.hpp"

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

// An object of many members finds its keys by an index: a repeated key
// still takes the new value in the place of its first one, among few
// members or many, nested or at the top.
TEST(JsonPath, RepeatedKeysAmongManyMembers) {
    for (const int members : {3, 15, 16, 17, 40, 1000}) {
        std::string object = "{";
        for (int i = 0; i < members; ++i) object += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        object += "\"k1\": \"again\", \"k" + std::to_string(members - 1) + "\": {\"k1\": 1, \"k1\": 2}, \"last\": []}";
        for (const std::string& text : {object, "[" + object + ", " + object + "]", "{\"a\": " + object + "}"}) {
            const auto value = lib::jsonpath::parse(text);
            ASSERT_TRUE(value) << members;
            EXPECT_EQ(value->dump(), ordered_json::parse(text).dump()) << members;
        }
    }
}

// `n` items in a list.
std::string list_of(std::string_view item, std::size_t n);

// An array of `count` status records: numbers, short texts, a date and the
// text of the latest update.
std::string records(int count) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"id", 100000 + i},
                        {"name", "Component " + std::to_string(i)},
                        {"status", i % 7 ? "operational" : "degraded_performance"},
                        {"updated_at", "2024-03-21T09:30:00.000Z"},
                        {"position", i % 50},
                        {"body", "Update " + std::to_string(i) + ": " + std::string(330, 'x')}});
    return list.dump();
}

// Valid answers up to the read limit whose values fit decode: the budget
// charges what the decoding holds, not an error's texts that a valid text
// never builds.
TEST(JsonPath, LargeAnswersThatFitDecode) {
    const std::size_t MiB = std::size_t{1} << 20;
    std::string keys = "{";
    for (int i = 0; i < 100000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    keys += "}";
    const std::pair<const char*, std::string> cases[] = {
        {"a text of 4 MiB", "{\"blob\": \"" + std::string(4 * MiB, 'a') + "\"}"},
        {"350 000 numbers of 7 digits", list_of("1234567", 350000)},
        {"10 MiB of records", records(22000)},
        {"100 000 keys", keys},
        {"1 MiB of line breaks between values", "[0," + std::string(MiB, '\n') + "1]"},
    };
    for (const auto& [name, text] : cases) {
        std::optional<ordered_json> value;
        ASSERT_NO_THROW(value = lib::jsonpath::parse(text)) << name;
        ASSERT_TRUE(value) << name;
        // nlohmann's own objects find a key by comparing it with each.
        if (text == keys) {
            const auto& members = value->get_ref<const ordered_json::object_t&>();
            ASSERT_EQ(members.size(), 100000u);
            EXPECT_EQ(members.front().first, "k0");
            EXPECT_EQ(members.back().first, "k99999");
            EXPECT_EQ(members.begin()[51234].first, "k51234");
            EXPECT_EQ(members.begin()[51234].second, 51234);
        } else {
            EXPECT_EQ(*value, ordered_json::parse(text)) << name;
        }
    }
    EXPECT_GT(cases[2].second.size(), 9 * MiB);
}

// Whether a text will stop the parser at an error is told before it is
// parsed, only to charge for that error's texts: it must agree with the
// parser on every text, and above all never take for valid what the parser
// stops at. Texts near valid ones: each byte replaced, dropped or doubled.
TEST(JsonPath, TellsErrorsAsTheParserFindsThem) {
    const std::string seeds[] = {
        R"({"a": [1, -2.5, 0, 3e2, true, false, null], "b": {"c": "x\"y\\z\/\b\f\n\r\t"}, "d": []})",
        "[\"\\u00e4\\ud83d\\ude00\\uD800\\uDC00\", \"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\"]",
        "\xEF\xBB\xBF {\"k\" : {} , \"l\":[ [ ] , { \"m\" : -0.0e-1 } ]}\n",
        R"([0.5, 10, -0, 1E+2, 12.34e-5, "", {"": ""}])",
        "\"only\"", "123", "null",
    };
    const char bytes[] = "[]{},:\"\\ \t\n0159.-+eEtrufalsnx/ub\x01\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff";
    // A number with an exponent may be past a double's range: counted as a
    // possible error, though the parser takes it.
    const auto exponent = [](const std::string& text) {
        for (std::size_t i = 1; i < text.size(); ++i)
            if ((text[i] == 'e' || text[i] == 'E') && text[i - 1] >= '0' && text[i - 1] <= '9') return true;
        return false;
    };
    std::size_t checked = 0;
    const auto check = [&](const std::string& text) {
        const bool accepted = ordered_json::accept(text);
        const bool whole = lib::jsonpath::detail::reads_whole(text);
        if (whole) EXPECT_TRUE(accepted) << text;
        if (accepted && !exponent(text)) EXPECT_TRUE(whole) << text;
        ++checked;
    };
    for (const std::string& seed : seeds) {
        check(seed);
        for (std::size_t i = 0; i < seed.size(); ++i) {
            check(seed.substr(0, i) + seed.substr(i + 1));
            check(seed.substr(0, i + 1) + seed.substr(i));
            check(seed.substr(0, i));
            for (const char b : std::string_view(bytes, sizeof bytes - 1)) check(seed.substr(0, i) + b + seed.substr(i + 1));
        }
    }
    EXPECT_GT(checked, 10000u);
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
// the size of its text. The budget is on the text, the values built (a few
// bytes of text become 50 to 100 bytes of values) and on what the parser
// keeps of the text (long texts, and the whitespace and brackets between
// strings and numbers, which it keeps whole). The texts of a syntax error,
// which quote what it kept, are built for an invalid text alone. A text the
// caller gives up counts for what is left of it as it is read, so records
// that fit beside their values once the text has been read pass then; the
// hostile shapes up to the read limit fail either way.
TEST(JsonPath, DecodingHasABudget) {
    const std::size_t MiB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::string text;
        bool passes;           // the text held by the caller
        bool passes_given_up;  // the text given up (std::string&&)
    };
    std::string keys = "{";
    for (std::size_t i = 0; keys.size() < 14 * MiB; ++i) keys += fmt::format("{}\"{:x}\":0", i ? "," : "", i);
    const Case cases[] = {
        {"numbers", list_of("0", 300000), true, true},
        {"more numbers", list_of("0", 1000000), false, false},
        {"empty texts", list_of("\"\"", 220000), true, true},
        {"more empty texts", list_of("\"\"", 500000), false, false},
        {"15 MiB of empty texts", list_of("\"\"", 15 * MiB / 3), false, false},
        {"texts of their own blocks", list_of("\"aaaaaaaaaaaaaaaa\"", 170000), true, true},
        {"more such texts", list_of("\"aaaaaaaaaaaaaaaa\"", 350000), false, false},
        {"15 MiB of such texts", list_of("\"aaaaaaaaaaaaaaaa\"", 15 * MiB / 19), false, false},
        {"empty objects", list_of("{}", 220000), true, true},
        {"15 MiB of empty objects", list_of("{}", 15 * MiB / 3), false, false},
        {"15 MiB of empty lists", list_of("[]", 15 * MiB / 3), false, false},
        {"15 MiB of zeros", list_of("0", 15 * MiB / 2), false, false},
        {"objects of one member", list_of("{\"a\":0}", 150000), true, true},
        {"more objects of one member", list_of("{\"a\":0}", 300000), false, false},
        {"15 MiB of objects of one member", list_of("{\"a\":0}", 15 * MiB / 8), false, false},
        {"nested lists", list_of("[0,0,0]", 130000), true, true},
        {"more nested lists", list_of("[0,0,0]", 300000), false, false},
        {"16 MiB of lists 100 deep", list_of(std::string(99, '[') + std::string(99, ']'), 16 * MiB / 199), false,
         false},
        {"an object of 14 MiB of keys", keys + "}", false, false},
        {"records", harness::status_records(20000), true, true},
        {"more records", harness::status_records(28000), false, true},
        {"a long text", "[\"" + std::string(4 * MiB, 'a') + "\"]", true, true},
        {"a text of 12 MiB", "[\"" + std::string(12 * MiB, 'a') + "\"]", false, false},
        {"a long number", "[0." + std::string(4 * MiB, '0') + "1]", true, true},
        {"a number of 10 MiB", "[0." + std::string(10 * MiB, '0') + "1]", false, false},
        {"whitespace kept whole", std::string(15 * MiB, ' ') + "[0]", true, true},
        {"line breaks kept whole", "[0," + std::string(MiB, '\n') + "1]", true, true},
        // An error's texts write each line break as "<U+000A>".
        {"line breaks before an error", "[0," + std::string(MiB, '\n') + "1,]", false, false},
        {"whitespace before an error", "[0," + std::string(5 * MiB, ' ') + "x]", false, false},
        {"a long text that never ends", "[\"" + std::string(4 * MiB, 'a'), false, false},
    };
    for (const auto& c : cases) {
        for (const bool given_up : {false, true}) {
            const bool passes = given_up ? c.passes_given_up : c.passes;
            const std::string name = std::string(c.name) + (given_up ? ", given up" : ", held");
            try {
                const auto value = given_up ? lib::jsonpath::parse(std::string(c.text)) : lib::jsonpath::parse(c.text);
                EXPECT_EQ(value.has_value(), passes) << name;
            } catch (const lib::jsonpath::TooLarge& e) {
                EXPECT_FALSE(passes) << name;
                EXPECT_STREQ(e.what(), "JSON takes more than 36 MiB to decode") << name;
            }
        }
    }
    try {
        (void)lib::jsonpath::parse(list_of("\"\"", 500000), "The answer of https://status.example.com/");
        ADD_FAILURE() << "decoded past the budget";
    } catch (const lib::jsonpath::TooLarge& e) {
        EXPECT_STREQ(e.what(), "The answer of https://status.example.com/ takes more than 36 MiB to decode");
    }
    // A text the parser stops at early is no JSON, however long.
    EXPECT_EQ(lib::jsonpath::parse("x" + std::string(15 * MiB, ' ')), std::nullopt);
    EXPECT_EQ(lib::jsonpath::parse("<html>" + std::string(15 * MiB, ' ')), std::nullopt);
}

// A text given up is read as a held one is, though the pages the parser has
// passed are given back: values on both sides of a page, long texts and
// numbers across many, and an error far into the text.
TEST(JsonPath, ATextGivenUpReadsAsAHeldOne) {
    const std::size_t MiB = std::size_t{1} << 20;
    std::string keys = "{";
    for (int i = 0; i < 100000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    keys += "}";
    for (const std::string& text :
         {harness::status_records(5000), records(3000), keys, list_of("1234567", 350000),
          "[\"" + std::string(3 * MiB, 'a') + "\", \"\\u00e4\", 0." + std::string(MiB, '7') + "]",
          std::string(3 * MiB, ' ') + "{\"a\": [1, 2]}" + std::string(MiB, '\n')}) {
        const auto value = lib::jsonpath::parse(std::string(text));
        ASSERT_TRUE(value) << text.substr(0, 80);
        EXPECT_EQ(*value, *lib::jsonpath::parse(text)) << text.substr(0, 80);
    }
    EXPECT_EQ(lib::jsonpath::parse(harness::status_records(5000) + ",]"), std::nullopt);
    EXPECT_EQ(lib::jsonpath::parse(std::string(3 * MiB, ' ') + "[1, x]"), std::nullopt);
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
