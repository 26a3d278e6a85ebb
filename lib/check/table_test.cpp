/*
 * Pins the text get_table returns and the changes it makes to the list it is given, and the text
 * forms json2str gives to JSON values. The first test runs a table of inputs and compares whole
 * strings, error messages included. The tests after it look at the list once the call is over,
 * because get_table turns the shown cells of the caller's rows into text and, without a sort key,
 * puts the header rows in front.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "lib/check/table.hpp"
#include "lib/core/txt.hpp"

namespace {

using namespace lib::base;
using nlohmann::ordered_json;
using Keys = std::vector<std::string>;

TableRows disks() {
    return {{{"name", "sda"}, {"size", "10.0GiB"}}, {{"name", "nvme0n1"}, {"size", "1.0TiB"}}};
}

// The members after name follow the parameter order of get_table. An empty sort_key stands for no
// sorting, and text holds either the table or the error message, since both come back as the same
// string.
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
    // A cell is padded to its column's width and followed by one blank, which the divider covers
    // too. With both widths at 7, a row is 8 characters, "! " and 8 more; the divider is 8 dashes,
    // "+" and 9 dashes, 18 characters either way.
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
        // get_table needs a list it may change, so a copy goes in and the case stays as written.
        TableRows rows = c.rows;
        EXPECT_EQ(get_table(rows, c.keys, c.header, c.strip, c.sort_key, c.descending), c.text)
            << c.name;
    }
}

TEST(GetTable, HeaderAndDividerJoinTheCallersListWithoutSortKey) {
    TableRows rows = {{{"name", "sda"}, {"size", 10}}, {{"name", "sdb"}, {"size", 5}, {"x", 1.5}}};
    (void)get_table(rows, {"name", "size"}, {"Name", "Size"});
    // Both columns are 4 wide because of their header texts, hence four dashes; the padding is not
    // stored in the cells.
    const TableRows expected = {
        {{"name", "Name"}, {"size", "Size"}},
        {{"name", "----"}, {"size", "----"}},
        {{"name", "sda"}, {"size", "10"}},
        {{"name", "sdb"}, {"size", "5"}, {"x", 1.5}},  // cells not shown stay as they were
    };
    EXPECT_EQ(rows, expected);
}

TEST(GetTable, SortKeyLeavesTheCallersListInPlaceButConvertsItsCells) {
    TableRows rows = {{{"n", "b"}, {"v", 2}}, {{"n", "a"}, {"v", 1}}};
    EXPECT_EQ(get_table(rows, {"n", "v"}, {"N", "V"}, true, "v"),
              "N ! V \n"
              "--+---\n"
              "a ! 1 \n"
              "b ! 2 \n");
    // The order is still b, a and no header rows were added, yet 2 and 1 have become text: sorting
    // and header touch a separate list, while the conversion reaches the caller's cells.
    const TableRows expected = {{{"n", "b"}, {"v", "2"}}, {{"n", "a"}, {"v", "1"}}};
    EXPECT_EQ(rows, expected);
}

TEST(GetTable, NoHeaderLeavesTheListLengthAndConvertsCells) {
    TableRows rows = {{{"a", " 5 "}, {"b", false}}};
    (void)get_table(rows, {"a", "b"});
    // The blanks around 5 are gone although strip was not passed, so stripping is the default and
    // its result is written back.
    EXPECT_EQ(rows, (TableRows{{{"a", "5"}, {"b", "False"}}}));
}

TEST(GetTable, MissingColumnKeepsWhatWasDoneUntilThen) {
    TableRows rows = {{{"a", 1}, {"b", 2}}, {{"a", 3}}};
    EXPECT_EQ(get_table(rows, {"a", "b"}, {"A", "B"}), "Unknown column \"b\"");
    // The second row fails at b after its a was converted, so 3 is already text. The header row is
    // in front by then, but the divider is not.
    const TableRows expected = {
        {{"a", "A"}, {"b", "B"}}, {{"a", "1"}, {"b", "2"}}, {{"a", "3"}}};
    EXPECT_EQ(rows, expected);

    // A row that is no object has no columns, so it fails at the first key with the message of a
    // missing one.
    TableRows no_record = {{{"a", 1}}, "text"};
    EXPECT_EQ(get_table(no_record, {"a"}), "Unknown column \"a\"");
}

TEST(GetTable, MissingSortKeyRaises) {
    TableRows rows = {{{"a", 1}}, {{"b", 2}}};
    // The second row lacks a, which as a shown column would give the "Unknown column" text; as a
    // sort key it raises instead.
    EXPECT_THROW((void)get_table(rows, {"a"}, {}, true, "a"), std::invalid_argument);
}

TEST(ToStr, TextFormsOfValues) {
    // A string on its own stays bare, while one inside an array or object gets single quotes, or
    // double quotes when it contains a single quote.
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

}  // namespace
