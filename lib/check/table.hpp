// The text table that plugins append to their message: every cell
// left-aligned to its column's width in characters, columns joined by " ! ",
// an optional header with a divider of dashes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/records.hpp"

namespace lib::jsonpath {
class Budget;
}

namespace lib::base {

// Renders rows as a text table: every cell left-aligned to its column's width
// (in characters), followed by " ! ", the last two characters of each line
// cut; with a header, a divider of dashes joined by "-+-" under it. Without
// rows the text is empty. Cells are shown as lib::txt::printable() makes
// them: one line each, control characters visible, cut at 512 characters. A row without one of the keys gives the text
// Unknown column "<key>" instead.
// The caller's rows change: the shown cells become their text forms (stripped
// when strip is true), and without a sort key a header record and a divider
// record are inserted at positions 0 and 1 (the first data row is then
// rows[2]). With a sort key (empty: none) the rows are shown ordered by their
// raw values under it (stable), and the caller's list keeps its length and
// order; a row without the sort key throws std::invalid_argument.
// An empty header means none; header texts pair with the keys by position.
[[nodiscard]] std::string get_table(TableRows& rows, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& header = {},
                                    bool strip = true, std::string_view sort_key = {},
                                    bool sort_descending = false);
// The cells of one row, in the order of the columns.
using TableCells = std::vector<std::string_view>;
// Rows that are read each time they are asked for: the source hands every
// row's cells to `put`, in order.
using TableSource = std::function<void(const std::function<void(const TableCells&)>& put)>;

// The same table, its cells stripped, of rows that are not held (rows read
// out of a decoded answer as the table is made): `rows` is asked twice, to
// measure the columns and to write them, and gives the same rows both
// times. `header` names the columns, one cell each. The table is counted in
// the answer's budget before it is made (lib::jsonpath::TooLarge past it).
[[nodiscard]] std::string get_table(const TableSource& rows, const std::vector<std::string>& header,
                                    jsonpath::Budget& budget);

}  // namespace lib::base
