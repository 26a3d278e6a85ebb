#include "lib/check/table.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"

namespace lib::base {

using nlohmann::ordered_json;

namespace {

// Lays out rows whose cells are as shown, `count` of them (the header
// first when there is one): `each(put)` hands every row's cells to `put`, in
// order. `widths` are the columns' in characters, `wide` the bytes all cells
// take beyond their characters. Every cell is followed by " ! " (dashes by
// "-+-"); a line loses its last two characters and ends with a line break.
// The text is counted in `budget` (when there is one) before it is made.
template <class Each>
std::string lay_out(const std::vector<size_t>& widths, std::size_t count, std::size_t wide, bool with_header,
                    Each each, jsonpath::Budget* budget) {
    std::size_t line = 0;
    for (size_t w : widths) line += w + 3;
    const std::size_t size = (with_header ? line : 0) + count * line + wide;
    if (budget) budget->charge(jsonpath::Budget::text(size));

    std::string out;
    out.reserve(size);
    auto end_line = [&out](size_t line_start) {
        size_t len = out.size() - line_start;
        out.resize(line_start + (len >= 2 ? len - 2 : 0));
        out += '\n';
    };
    bool first = true;
    each([&](const std::vector<std::string_view>& cells) {
        size_t line_start = out.size();
        for (size_t c = 0; c < widths.size(); ++c) {
            out += cells[c];
            out.append(widths[c] - txt::char_count(cells[c]), ' ');
            out += " ! ";
        }
        end_line(line_start);
        if (first && with_header) {
            line_start = out.size();
            for (size_t w : widths) {
                out.append(w, '-');
                out += "-+-";
            }
            end_line(line_start);
        }
        first = false;
    });
    return out;
}

std::string table(TableRows& rows, const std::vector<std::string>& keys, const std::vector<std::string>& header,
                  bool strip, std::string_view sort_key, bool sort_descending, jsonpath::Budget* budget) {
    if (rows.empty()) return {};
    const bool with_header = !header.empty();
    ordered_json header_record = ordered_json::object();
    for (size_t i = 0; with_header && i < keys.size() && i < header.size(); ++i)
        header_record[keys[i]] = header[i];

    // The records to render, in order. With a sort key the header record is
    // our own; without one it joins the caller's list.
    std::vector<ordered_json*> shown;
    shown.reserve(rows.size() + 1);
    if (!sort_key.empty()) {
        const std::string key(sort_key);
        for (const auto& row : rows)
            if (!row.is_object() || !row.contains(key))
                throw std::invalid_argument(fmt::format("Unknown sort key \"{}\"", key));
        if (with_header) shown.push_back(&header_record);
        size_t first = shown.size();
        for (auto& row : rows) shown.push_back(&row);
        std::stable_sort(shown.begin() + static_cast<std::ptrdiff_t>(first), shown.end(),
                         [&](const ordered_json* a, const ordered_json* b) {
                             return sort_descending ? (*b)[key] < (*a)[key]
                                                    : (*a)[key] < (*b)[key];
                         });
    } else {
        if (with_header) rows.insert(rows.begin(), header_record);
        for (auto& row : rows) shown.push_back(&row);
    }

    std::vector<size_t> widths(keys.size(), 0);
    std::size_t wide = 0;
    for (ordered_json* row : shown) {
        for (size_t c = 0; c < keys.size(); ++c) {
            auto cell = row->is_object() ? row->find(keys[c]) : row->end();
            if (cell == row->end()) return fmt::format("Unknown column \"{}\"", keys[c]);
            // A text is taken out of its cell, not copied: the cell gets
            // the text shown, at most a field's width.
            const std::string raw = cell->is_string() ? std::move(cell->get_ref<std::string&>()) : txt::json2str(*cell);
            std::string text = txt::printable(strip ? txt::strip(raw) : std::string_view(raw));
            const std::size_t chars = txt::char_count(text);
            widths[c] = std::max(widths[c], chars);
            wide += text.size() - chars;
            *cell = std::move(text);
        }
    }
    std::string out = lay_out(
        widths, shown.size(), wide, with_header,
        [&](const auto& put) {
            std::vector<std::string_view> cells(keys.size());
            for (ordered_json* row : shown) {
                for (size_t c = 0; c < keys.size(); ++c) cells[c] = (*row)[keys[c]].get_ref<const std::string&>();
                put(cells);
            }
        },
        budget);

    if (with_header && sort_key.empty()) {
        ordered_json divider = ordered_json::object();
        for (size_t c = 0; c < keys.size(); ++c) divider[keys[c]] = std::string(widths[c], '-');
        rows.insert(rows.begin() + 1, std::move(divider));
    }
    return out;
}

}  // namespace

std::string get_table(TableRows& rows, const std::vector<std::string>& keys, const std::vector<std::string>& header,
                      bool strip, std::string_view sort_key, bool sort_descending) {
    return table(rows, keys, header, strip, sort_key, sort_descending, nullptr);
}

std::string get_table(const TableSource& rows, const std::vector<std::string>& header, jsonpath::Budget& budget) {
    // The cells of the row at hand as shown; `header` as a row.
    std::vector<std::string> shown(header.size());
    TableCells cells(header.size());
    const auto show = [&](const TableCells& row) {
        for (size_t c = 0; c < shown.size(); ++c) {
            shown[c] = txt::printable(txt::strip(row.at(c)));
            cells[c] = shown[c];
        }
    };
    const TableCells named(header.begin(), header.end());

    std::vector<size_t> widths(header.size(), 0);
    std::size_t count = 0;
    std::size_t wide = 0;
    const auto measure = [&](const TableCells& row) {
        show(row);
        for (size_t c = 0; c < shown.size(); ++c) {
            const std::size_t chars = txt::char_count(shown[c]);
            widths[c] = std::max(widths[c], chars);
            wide += shown[c].size() - chars;
        }
        ++count;
    };
    measure(named);
    rows(measure);
    if (count == 1) return {};
    return lay_out(
        widths, count, wide, true,
        [&](const auto& put) {
            const auto write = [&](const TableCells& row) {
                show(row);
                put(cells);
            };
            write(named);
            rows(write);
        },
        &budget);
}

}  // namespace lib::base
