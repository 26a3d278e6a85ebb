// Records and lists of records as they come from answers, SQLite rows and
// table rows: finding a record by a value, ordering a map's pairs, summing
// the numbers of maps, and guessing the type of a value.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lib::base {

// Records and tables. Records are nlohmann::ordered_json objects (key order
// kept); this header only declares them, so a plugin that builds a table
// includes <nlohmann/json.hpp> itself. A table is a std::vector of records,
// built with push_back({{"name", name}, {"size", bytes2human(n)}}); a JSON
// array from an answer converts to one (answer.get<TableRows>()).
using TableRows = std::vector<nlohmann::ordered_json>;

// (position, copy of the record) of the first record whose value under key
// equals needle; (-1, null) when none does. The search ends at the first item
// that is not a record or lacks the key.
[[nodiscard]] std::pair<int, nlohmann::ordered_json> lookup_lod(const TableRows& records,
                                                                std::string_view key,
                                                                const nlohmann::ordered_json& needle);

// The (key, value) pairs of a map as a JSON array of two-item arrays, ordered
// by value or, with by_key, by the lower-cased key; stable in both
// directions. Anything that is not a map comes back unchanged.
[[nodiscard]] nlohmann::ordered_json sort(const nlohmann::ordered_json& map, bool descending = true,
                                          bool by_key = false);

// Per key, the sum of the numeric values (is_numeric) of the maps, keys in the
// order of their first numeric value; other values and items that are not
// maps are left out.
[[nodiscard]] nlohmann::ordered_json sum_dict(const nlohmann::ordered_json& map1,
                                              const nlohmann::ordered_json& map2);
[[nodiscard]] nlohmann::ordered_json sum_lod(const TableRows& maps);

// True for numbers and booleans; false for everything else, numeric text too.
[[nodiscard]] bool is_numeric(const nlohmann::ordered_json& value);

// Without consumer: null stays null, else the value as an integer when it
// reads as one (digits; a float is cut to its integer part), else as a float,
// else its text form. With consumer "sqlite": the column type "string" (null),
// "integer", "real" or "text". Any other consumer: null.
[[nodiscard]] nlohmann::ordered_json guess_type(const nlohmann::ordered_json& value,
                                                std::string_view consumer = {});

}  // namespace lib::base
