/*
 * Pins the record helpers with small literal maps and tables, comparing whole JSON results so that
 * the order of pairs counts as well as their content. The cases concentrate on what is easy to
 * break: where a search stops, how ties are ordered, which values join a sum, and when a value
 * reads as integer, float or text.
 */
#include "lib/core/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace lib::base;
using nlohmann::ordered_json;

TEST(LookupLod, FirstRecordWithTheValue) {
    // Two records share the name "Pam", so a search that did not stop at the first would return
    // position 2.
    const TableRows people = {{{"name", "Tom"}}, {{"name", "Pam"}, {"age", 3}}, {{"name", "Pam"}}};
    auto [pos, record] = lookup_lod(people, "name", "Pam");
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(record, people[1]);
    EXPECT_EQ(lookup_lod(people, "name", "Pamela"), std::make_pair(-1, ordered_json()));
    EXPECT_EQ(lookup_lod(people, "age", 3).first, -1);  // the first record lacks the key
    // The integer needle 2 matches the stored float 2.0.
    EXPECT_EQ(lookup_lod({{{"n", 1}}, {{"n", 2.0}}}, "n", 2).first, 1);
    EXPECT_EQ(lookup_lod({}, "n", 2).first, -1);
    // The text item ends the search, so the matching record behind it is not reached.
    EXPECT_EQ(lookup_lod({"text", {{"n", 2}}}, "n", 2).first, -1);
}

TEST(Sort, PairsByValueOrKey) {
    const ordered_json map = {{"x", 3}, {"y", 1}, {"z", 2}};
    EXPECT_EQ(sort(map), ordered_json::parse(R"([["x",3],["z",2],["y",1]])"));
    EXPECT_EQ(sort(map, false), ordered_json::parse(R"([["y",1],["z",2],["x",3]])"));
    EXPECT_EQ(sort(map, false, true), ordered_json::parse(R"([["x",3],["y",1],["z",2]])"));
    EXPECT_EQ(sort(map, true, true), ordered_json::parse(R"([["z",2],["y",1],["x",3]])"));

    const ordered_json ties = {{"b", 1}, {"a", 2}, {"c", 1}, {"B", 0}};
    // "b" and "c" tie at 1 and keep their map order even though the sort is descending.
    EXPECT_EQ(sort(ties), ordered_json::parse(R"([["a",2],["b",1],["c",1],["B",0]])"));
    // "b" and "B" are equal once lower-cased, so "b" stays first as in the map; a plain byte
    // comparison would put "B" before "a".
    EXPECT_EQ(sort(ties, false, true), ordered_json::parse(R"([["a",2],["b",1],["B",0],["c",1]])"));

    // An array or a text is not a map and comes back as it was, not reordered.
    EXPECT_EQ(sort(ordered_json::array({3, 1})), ordered_json::array({3, 1}));
    EXPECT_EQ(sort("text"), "text");
}

TEST(SumLod, SumsNumbersPerKeyAndLeavesTextOut) {
    const TableRows maps = {{{"in", 100}, {"out", 10}},
                            {{"in", 50}, {"out", 20}},
                            {{"error", 5}, {"uuid", "1b4e28ba"}}};
    EXPECT_EQ(sum_lod(maps), (ordered_json{{"in", 150}, {"out", 30}, {"error", 5}}));
    EXPECT_EQ(sum_lod({}), ordered_json::object());

    // true adds 1 to "a", giving 2, and 0.5 + 2 makes "b" a float; the text under "id" and the
    // null under "c" get no key at all.
    EXPECT_EQ(sum_dict({{"id", "x"}, {"a", 1}, {"b", 0.5}}, {{"b", 2}, {"a", true}, {"c", nullptr}}),
              (ordered_json{{"a", 2}, {"b", 2.5}}));
    // Sums beyond the signed range stay exact as unsigned numbers.
    auto big = sum_dict({{"n", 9223372036854775807LL}}, {{"n", 1}});
    EXPECT_EQ(big["n"].get<std::uint64_t>(), 9223372036854775808ULL);
    // An argument that is not a map adds nothing, and the other one is still summed.
    EXPECT_EQ(sum_dict("not a map", {{"a", 1}}), (ordered_json{{"a", 1}}));
}

TEST(IsNumeric, NumbersAndBooleansOnly) {
    for (const ordered_json& v : {ordered_json(1), ordered_json(-1.5), ordered_json(true),
                                  ordered_json(18446744073709551615ULL)})
        EXPECT_TRUE(is_numeric(v)) << v.dump();
    for (const ordered_json& v :
         {ordered_json("1"), ordered_json(nullptr), ordered_json::array({1}), ordered_json::object()})
        EXPECT_FALSE(is_numeric(v)) << v.dump();
}

TEST(GuessType, ConvertedValueOrColumnType) {
    // The text "1.0" stays a float while the number 3.7 is cut to 3: texts need digits alone to
    // read as integers, floats do not. The largest 64-bit unsigned value must come back exact, not
    // as a rounded float.
    const std::tuple<ordered_json, ordered_json, const char*> cases[] = {
        // value, converted, sqlite column type
        {"1.0", 1.0, "real"},
        {"12", 12, "integer"},
        {" -3 ", -3, "integer"},
        {"+7", 7, "integer"},
        {"18446744073709551615", 18446744073709551615ULL, "integer"},
        {"1e3", 1000.0, "real"},
        {"abc", "abc", "text"},
        {"", "", "text"},
        {"1.5.1", "1.5.1", "text"},
        {3.7, 3, "integer"},
        {-3.7, -3, "integer"},
        {true, 1, "integer"},
        {5, 5, "integer"},
        {nullptr, nullptr, "string"},
        {ordered_json::array({1}), "[1]", "text"},
    };
    for (const auto& [value, converted, column] : cases) {
        ordered_json got = guess_type(value);
        EXPECT_EQ(got, converted) << value.dump();
        // Equality alone would let 1 pass for 1.0, or signed for unsigned, so the JSON type is
        // compared too.
        EXPECT_EQ(got.type(), converted.type()) << value.dump();
        EXPECT_EQ(guess_type(value, "sqlite"), column) << value.dump();
        EXPECT_EQ(guess_type(value, "other"), nullptr) << value.dump();
    }
    // "inf" has no digits for the integer reader, but the float reader accepts it, so it does not
    // stay text.
    EXPECT_TRUE(guess_type("inf").is_number_float());
}

}  // namespace
