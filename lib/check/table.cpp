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
    for (ordered_json* row : shown) {
        for (size_t c = 0; c < keys.size(); ++c) {
            auto cell = row->is_object() ? row->find(keys[c]) : row->end();
            if (cell == row->end()) return fmt::format("Unknown column \"{}\"", keys[c]);
            // A text is taken out of its cell, not copied: the cell gets
            // the text shown, at most a field's width.
            const std::string raw = cell->is_string() ? std::move(cell->get_ref<std::string&>()) : txt::json2str(*cell);
            std::string text = txt::printable(strip ? txt::strip(raw) : std::string_view(raw));
            widths[c] = std::max(widths[c], txt::char_count(text));
            *cell = std::move(text);
        }
    }

    // Each line holds its cells, padded to their widths, and a separator of
    // three characters after each, less the last two and with a line break.
    std::size_t line = 0;
    for (size_t w : widths) line += w + 3;
    std::size_t size = with_header ? line : 0;
    for (ordered_json* row : shown)
        for (size_t c = 0; c < keys.size(); ++c) {
            const auto& text = (*row)[keys[c]].get_ref<const std::string&>();
            size += text.size() - txt::char_count(text);
        }
    size += shown.size() * line;
    if (budget) budget->charge(jsonpath::Budget::text(size));

    // Every cell is followed by " ! " (dashes by "-+-"); the line loses its
    // last two characters and ends with a line break.
    std::string out;
    out.reserve(size);
    auto end_line = [&out](size_t line_start) {
        size_t len = out.size() - line_start;
        out.resize(line_start + (len >= 2 ? len - 2 : 0));
        out += '\n';
    };
    for (size_t r = 0; r < shown.size(); ++r) {
        size_t line_start = out.size();
        for (size_t c = 0; c < keys.size(); ++c) {
            const auto& text = (*shown[r])[keys[c]].get_ref<const std::string&>();
            out += text;
            out.append(widths[c] - txt::char_count(text), ' ');
            out += " ! ";
        }
        end_line(line_start);
        if (r == 0 && with_header) {
            line_start = out.size();
            for (size_t w : widths) {
                out.append(w, '-');
                out += "-+-";
            }
            end_line(line_start);
        }
    }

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

std::string get_table(TableRows& rows, const std::vector<std::string>& keys, const std::vector<std::string>& header,
                      jsonpath::Budget& budget) {
    return table(rows, keys, header, true, {}, false, &budget);
}

}  // namespace lib::base
