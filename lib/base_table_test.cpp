/*
 * Pins down the exact text get_table renders and, separately, what the call leaves in the caller's
 * rows, since it converts cells and may insert records. The remaining tests cover the text forms
 * from json2str, the search, sort and sum helpers, and the type guessing. Larger groups run from
 * arrays of cases whose loops attach the case name or the JSON value to a failed check. Each test
 * builds its own data, so they do not depend on order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "lib/base.hpp"
#include "lib/txt.hpp"

namespace {

using namespace lib::base;
using nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Both columns are 7 characters wide, set by "nvme0n1" and "10.0GiB", so each has a shorter cell
// that needs padding.
TableRows disks() {
    return {{{"name", "sda"}, {"size", "10.0GiB"}}, {{"name", "nvme0n1"}, {"size", "1.0TiB"}}};
}

// One call of get_table and the text it must return. The cases are brace-initialised by position,
// so the field order matters. An empty header or sort_key stands for none.
struct TableCase {
    const char* name;
    TableRows rows;
    Keys keys;
    Keys header;
    bool strip;
    std::string sort_key;
    bool descending;
    std::string text;
};

TEST(GetTable, RendersByteForByte) {
    // Each expected line ends with one blank, because the last " ! " loses two characters.
    // Dividers end with a dash for the same reason: two columns of width 7 give 8 dashes, a plus
    // and 9 dashes.
    const TableCase cases[] = {
        {"header and divider", disks(), {"name", "size"}, {"Name", "Size"}, true, "", false,
         "Name    ! Size    \n"
         "--------+---------\n"
         "sda     ! 10.0GiB \n"
         "nvme0n1 ! 1.0TiB  \n"},
        {"no header: no divider", disks(), {"name", "size"}, {}, true, "", false,
         "sda     ! 10.0GiB \n"
         "nvme0n1 ! 1.0TiB  \n"},
        {"only the listed keys, in their order", {{{"a", 1}, {"b", "x"}, {"c", "unused"}}},
         {"b", "a"}, {"B", "A"}, true, "", false,
         "B ! A \n"
         "--+---\n"
         "x ! 1 \n"},
        {"widths count characters, not bytes",
         {{{"city", "Zürich"}, {"n", 1}}, {{"city", "日本"}, {"n", 22}}, {{"city", "Bern"}, {"n", 3}}},
         {"city", "n"}, {"City", "N"}, true, "", false,
         "City   ! N  \n"
         "-------+----\n"
         "Zürich ! 1  \n"
         "日本     ! 22 \n"
         "Bern   ! 3  \n"},
        {"a byte that is no UTF-8 counts as one character", {{{"a", "x\xff"}}, {{"a", "abc"}}},
         {"a"}, {}, true, "", false,
         "x\xff  \n"
         "abc \n"},
        {"header longer than every cell sets the width", {{{"s", "ok"}}}, {"s"}, {"Status"}, true,
         "", false,
         "Status \n"
         "-------\n"
         "ok     \n"},
        {"strip true removes white space around cells", {{{"a", "  x \t"}, {"b", "y\n"}}},
         {"a", "b"}, {" A ", "B"}, true, "", false,
         "A ! B \n"
         "--+---\n"
         "x ! y \n"},
        {"strip false keeps leading blanks and counts them", {{{"a", "  x"}}, {{"a", "yy"}}}, {"a"},
         {"A"}, false, "", false,
         "A   \n"
         "----\n"
         "  x \n"
         "yy  \n"},
        {"cells of every kind in their text form",
         {{{"v", 5}}, {{"v", 2.0}}, {{"v", true}}, {{"v", nullptr}}, {{"v", ordered_json::array({"a", 1})}}},
         {"v"}, {"Value"}, true, "", false,
         "Value    \n"
         "---------\n"
         "5        \n"
         "2.0      \n"
         "True     \n"
         "None     \n"
         "['a', 1] \n"},
        {"sorted ascending by raw value", {{{"n", "b"}, {"v", 10}}, {{"n", "a"}, {"v", 9}}},
         {"n", "v"}, {"N", "V"}, true, "v", false,
         "N ! V  \n"
         "--+----\n"
         "a ! 9  \n"
         "b ! 10 \n"},
        {"sorted descending, equal values keep their order",
         {{{"n", "x"}, {"v", 1}}, {{"n", "y"}, {"v", 2}}, {{"n", "z"}, {"v", 1}}}, {"n"}, {}, true, "v",
         true,
         "y \n"
         "x \n"
         "z \n"},
        {"sort key that is not shown", {{{"n", "x"}, {"k", "b"}}, {{"n", "y"}, {"k", "a"}}}, {"n"},
         {}, true, "k", false,
         "y \n"
         "x \n"},
        {"no keys", {{{"a", 1}}}, {}, {}, true, "", false, "\n"},
        {"empty list", {}, {"a"}, {"A"}, true, "", false, ""},
        {"missing column", {{{"a", 1}}}, {"a", "b"}, {}, true, "", false, "Unknown column \"b\""},
        {"fewer header texts than keys", {{{"a", 1}, {"b", 2}}}, {"a", "b"}, {"A"}, true, "", false,
         "Unknown column \"b\""},
        {"more header texts than keys", {{{"a", 1}}}, {"a"}, {"A", "B"}, true, "", false,
         "A \n"
         "--\n"
         "1 \n"},
    };
    for (const auto& c : cases) {
        // get_table changes the rows it is given, and the cases are const, so each call works on a
        // copy.
        TableRows rows = c.rows;
        EXPECT_EQ(get_table(rows, c.keys, c.header, c.strip, c.sort_key, c.descending), c.text)
            << c.name;
    }
}

// Without a sort key the list grows from two rows to four: header record, divider record, then the
// data.
TEST(GetTable, HeaderAndDividerJoinTheCallersListWithoutSortKey) {
    TableRows rows = {{{"name", "sda"}, {"size", 10}}, {{"name", "sdb"}, {"size", 5}, {"x", 1.5}}};
    (void)get_table(rows, {"name", "size"}, {"Name", "Size"});
    // Both columns are 4 wide because of "Name" and "Size", hence the four dashes. The sizes have
    // turned from numbers into text, while "x" is not among the keys and keeps its number.
    const TableRows expected = {
        {{"name", "Name"}, {"size", "Size"}},
        {{"name", "----"}, {"size", "----"}},
        {{"name", "sda"}, {"size", "10"}},
        {{"name", "sdb"}, {"size", "5"}, {"x", 1.5}},  // cells not shown stay as they were
    };
    EXPECT_EQ(rows, expected);
}

// The text shows "a" before "b", yet the caller's list keeps "b" first and gains no header or
// divider. Only the cells change, from numbers to text.
TEST(GetTable, SortKeyLeavesTheCallersListInPlaceButConvertsItsCells) {
    TableRows rows = {{{"n", "b"}, {"v", 2}}, {{"n", "a"}, {"v", 1}}};
    EXPECT_EQ(get_table(rows, {"n", "v"}, {"N", "V"}, true, "v"),
              "N ! V \n"
              "--+---\n"
              "a ! 1 \n"
              "b ! 2 \n");
    const TableRows expected = {{{"n", "b"}, {"v", "2"}}, {{"n", "a"}, {"v", "1"}}};
    EXPECT_EQ(rows, expected);
}

TEST(GetTable, NoHeaderLeavesTheListLengthAndConvertsCells) {
    TableRows rows = {{{"a", " 5 "}, {"b", false}}};
    (void)get_table(rows, {"a", "b"});
    // The stripped text is written back, so " 5 " becomes "5" in the row itself. The extra
    // parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_EQ(rows, (TableRows{{{"a", "5"}, {"b", "False"}}}));
}

// The error is found during conversion, not before it, so earlier changes remain.
TEST(GetTable, MissingColumnKeepsWhatWasDoneUntilThen) {
    TableRows rows = {{{"a", 1}, {"b", 2}}, {{"a", 3}}};
    EXPECT_EQ(get_table(rows, {"a", "b"}, {"A", "B"}), "Unknown column \"b\"");
    // The header record is in place, the first row is fully converted, and in the second row "a"
    // is already text when "b" is found missing.
    const TableRows expected = {
        {{"a", "A"}, {"b", "B"}}, {{"a", "1"}, {"b", "2"}}, {{"a", "3"}}};
    EXPECT_EQ(rows, expected);

    // An item that is not an object has no columns, so the first key is reported as unknown
    // although the row before it has that key.
    TableRows no_record = {{{"a", 1}}, "text"};
    EXPECT_EQ(get_table(no_record, {"a"}), "Unknown column \"a\"");
}

// One row without the sort key is enough to throw, unlike a missing column, which comes back as
// text.
TEST(GetTable, MissingSortKeyRaises) {
    TableRows rows = {{{"a", 1}}, {{"b", 2}}};
    EXPECT_THROW((void)get_table(rows, {"a"}, {}, true, "a"), std::invalid_argument);
}

TEST(ToStr, TextFormsOfValues) {
    // Text at the top level stays bare, while text inside an array or object is quoted. "it's"
    // gets double quotes because it contains a single one, and backslashes and line breaks inside
    // are escaped.
    const std::pair<ordered_json, const char*> cases[] = {
        {"text", "text"},
        {"", ""},
        {42, "42"},
        {-7, "-7"},
        {18446744073709551615ULL, "18446744073709551615"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {ordered_json::array({"active", "reloading"}), "['active', 'reloading']"},
        {ordered_json::array({1, 2.5, true, nullptr}), "[1, 2.5, True, None]"},
        {ordered_json::array(), "[]"},
        {ordered_json{{"k", "v"}, {"n", ordered_json::array({1})}}, "{'k': 'v', 'n': [1]}"},
        {ordered_json::array({"it's", "a\\b\n"}), "[\"it's\", 'a\\\\b\\n']"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(lib::txt::json2str(value), text) << value.dump();
}

TEST(LookupLod, FirstRecordWithTheValue) {
    // Two records share the name "Pam", so the result must be the earlier one at position 1.
    const TableRows people = {{{"name", "Tom"}}, {{"name", "Pam"}, {"age", 3}}, {{"name", "Pam"}}};
    auto [pos, record] = lookup_lod(people, "name", "Pam");
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(record, people[1]);
    // A default-constructed JSON value is null, the record returned when nothing matches.
    EXPECT_EQ(lookup_lod(people, "name", "Pamela"), std::make_pair(-1, ordered_json()));
    EXPECT_EQ(lookup_lod(people, "age", 3).first, -1);  // the first record lacks the key
    // The needle is the integer 2 and the stored value 2.0; they compare as equal numbers.
    EXPECT_EQ(lookup_lod({{{"n", 1}}, {{"n", 2.0}}}, "n", 2).first, 1);
    EXPECT_EQ(lookup_lod({}, "n", 2).first, -1);
    // The second item would match, but the search has already stopped at the text before it.
    EXPECT_EQ(lookup_lod({"text", {{"n", 2}}}, "n", 2).first, -1);
}

TEST(Sort, PairsByValueOrKey) {
    const ordered_json map = {{"x", 3}, {"y", 1}, {"z", 2}};
    EXPECT_EQ(sort(map), ordered_json::parse(R"([["x",3],["z",2],["y",1]])"));
    EXPECT_EQ(sort(map, false), ordered_json::parse(R"([["y",1],["z",2],["x",3]])"));
    EXPECT_EQ(sort(map, false, true), ordered_json::parse(R"([["x",3],["y",1],["z",2]])"));
    EXPECT_EQ(sort(map, true, true), ordered_json::parse(R"([["z",2],["y",1],["x",3]])"));

    // "b" and "c" tie by value, while "b" and "B" tie once lower-cased. Both pairs must keep the
    // order they have in this map, also when descending.
    const ordered_json ties = {{"b", 1}, {"a", 2}, {"c", 1}, {"B", 0}};
    EXPECT_EQ(sort(ties), ordered_json::parse(R"([["a",2],["b",1],["c",1],["B",0]])"));
    EXPECT_EQ(sort(ties, false, true), ordered_json::parse(R"([["a",2],["b",1],["B",0],["c",1]])"));

    // Input that is not a map is returned as it is; the array is not sorted.
    EXPECT_EQ(sort(ordered_json::array({3, 1})), ordered_json::array({3, 1}));
    EXPECT_EQ(sort("text"), "text");
}

TEST(SumLod, SumsNumbersPerKeyAndLeavesTextOut) {
    const TableRows maps = {{{"in", 100}, {"out", 10}},
                            {{"in", 50}, {"out", 20}},
                            {{"error", 5}, {"uuid", "1b4e28ba"}}};
    // "error" occurs in one map and keeps its value; "uuid" is text and gets no entry.
    EXPECT_EQ(sum_lod(maps), (ordered_json{{"in", 150}, {"out", 30}, {"error", 5}}));
    EXPECT_EQ(sum_lod({}), ordered_json::object());

    // true adds 1, so "a" is 2, and 0.5 + 2 makes "b" a float. "id" (text) and "c" (null) leave no
    // key behind.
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
    // The text "1" is not numeric here, although guess_type would convert it to an integer.
    for (const ordered_json& v :
         {ordered_json("1"), ordered_json(nullptr), ordered_json::array({1}), ordered_json::object()})
        EXPECT_FALSE(is_numeric(v)) << v.dump();
}

TEST(GuessType, ConvertedValueOrColumnType) {
    // The texts "1.0" and "1e3" read as floats because they are not all digits, but the number 3.7
    // is cut to 3 and counts as an integer.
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
        // Equality alone is not enough, since JSON numbers 1 and 1.0 compare equal. The type check
        // tells an integer result from a float.
        EXPECT_EQ(got.type(), converted.type()) << value.dump();
        EXPECT_EQ(guess_type(value, "sqlite"), column) << value.dump();
        EXPECT_EQ(guess_type(value, "other"), nullptr) << value.dump();
    }
    // "inf" is not made of digits, so it passes read_int and is accepted by to_float as an
    // infinite number.
    EXPECT_TRUE(guess_type("inf").is_number_float());
}

}  // namespace
