/*
 * Works on JSON records: finds one by value, orders and sums the entries of maps, and guesses what
 * type a value reads as. Both sums feed their maps one after another into a shared accumulator
 * object, which keeps integers exact as long as 64 bits can hold them. Type guessing tries the
 * integer reader first, then the float reader, and falls back to text; each reader reports failure
 * as an empty optional, so the next one can take over.
 */
#include "lib/core/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::base {

namespace {

using nlohmann::ordered_json;

bool is_digits(std::string_view text) {
    // An empty text is refused here, so a lone sign does not count as a number.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Integers (booleans as 0 and 1) widened so that sums cannot overflow.
__int128 as_int128(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Unsigned values are read as such, because those above the signed 64-bit maximum would turn
    // negative through int64_t.
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    return static_cast<__int128>(v.get<std::int64_t>());
}

double as_double(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

ordered_json add_numbers(const ordered_json& a, const ordered_json& b) {
    // One float is enough to make the sum a float: 0.5 + 2 gives 2.5.
    if (a.is_number_float() || b.is_number_float()) return as_double(a) + as_double(b);
    __int128 sum = as_int128(a) + as_int128(b);
    if (sum >= std::numeric_limits<std::int64_t>::min() &&
        sum <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(sum);
    // Reached only outside the signed range: 9223372036854775807 + 1 still fits unsigned and stays
    // exact. Sums below the signed minimum or above the unsigned maximum become a double and may
    // lose low digits.
    if (sum >= 0 && sum <= std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::uint64_t>(sum);
    return static_cast<double>(sum);
}

void add_map(ordered_json& sums, const ordered_json& map) {
    if (!map.is_object()) return;
    for (const auto& [key, value] : map.items()) {
        if (!is_numeric(value)) continue;
        auto it = sums.find(key);
        // The first numeric value is stored as it is, so a lone true stays a boolean; adding a
        // second value turns it into a number.
        if (it == sums.end())
            sums[key] = value;
        else
            *it = add_numbers(*it, value);
    }
}

// The value as an integer the way int() of a script reads it: numbers (a
// float cut to its integer part), booleans, and texts of digits with an
// optional sign and white space around them.
std::optional<ordered_json> read_int(const ordered_json& v) {
    if (v.is_boolean()) return ordered_json(v.get<bool>() ? 1 : 0);
    if (v.is_number_integer()) return v;
    if (v.is_number_float()) {
        double cut = std::trunc(v.get<double>());
        // The upper bound is exclusive because 2^63 itself does not fit int64_t, and casting an
        // out-of-range double is undefined. NaN, infinity and huge floats fail both range checks
        // and return none, which leaves them to read_float.
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)
            return ordered_json(static_cast<std::int64_t>(cut));
        if (cut >= 0 && cut < 18446744073709551616.0)
            return ordered_json(static_cast<std::uint64_t>(cut));
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = txt::strip(v.get_ref<const std::string&>());
    bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // to_integer would strip another plus, so this check is what refuses "++1" once the first sign
    // is gone.
    if (!is_digits(s)) return std::nullopt;
    const auto parsed = base::to_integer<std::uint64_t>(s);
    if (!parsed) return std::nullopt;
    const std::uint64_t magnitude = *parsed;
    if (!negative) {
        // Values that fit are stored signed, so "12" has the same JSON type as a plain 12; only
        // larger ones become unsigned.
        if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return ordered_json(static_cast<std::int64_t>(magnitude));
        return ordered_json(magnitude);
    }
    // The negative side reaches one further, to 2^63. Negating in 128 bits matters there, since
    // +2^63 has no int64_t form.
    if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1)
        return ordered_json(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    return std::nullopt;
}

std::optional<double> read_float(const ordered_json& v) {
    if (is_numeric(v)) return as_double(v);
    if (!v.is_string()) return std::nullopt;
    try {
        return to_float(v.get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
        // Turning the exception into none lets guess_type go on to the text form.
        return std::nullopt;
    }
}

}  // namespace

std::pair<int, ordered_json> lookup_lod(const TableRows& records, std::string_view key,
                                        const ordered_json& needle) {
    const std::string k(key);
    for (size_t i = 0; i < records.size(); ++i) {
        const ordered_json& record = records[i];
        if (!record.is_object()) break;
        auto it = record.find(k);
        if (it == record.end()) break;
        // JSON equality compares numbers across integer and float, so a needle of 2 finds 2.0.
        if (*it == needle) return {static_cast<int>(i), record};
    }
    return {-1, nullptr};
}

ordered_json sort(const ordered_json& map, bool descending, bool by_key) {
    if (!map.is_object()) return map;
    // Items point into the caller's map, which stays unchanged while they are in use; keys and
    // values are copied only into the result.
    struct Item {
        std::string order;  // the lower-cased key when sorting by key
        const std::string* key;
        const ordered_json* value;
    };
    std::vector<Item> items;
    for (auto it = map.begin(); it != map.end(); ++it)
        items.push_back({by_key ? txt::lower(it.key()) : std::string(), &it.key(), &it.value()});
    // By value, JSON's own ordering applies, so values of different types also have a rank, by
    // type.
    auto less = [by_key](const Item& a, const Item& b) {
        return by_key ? a.order < b.order : *a.value < *b.value;
    };
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        // Descending swaps the arguments instead of reversing the result, so equal items keep
        // their map order in both directions.
        return descending ? less(b, a) : less(a, b);
    });
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(ordered_json::array({*item.key, *item.value}));
    return out;
}

ordered_json sum_dict(const ordered_json& map1, const ordered_json& map2) {
    ordered_json sums = ordered_json::object();
    add_map(sums, map1);
    add_map(sums, map2);
    return sums;
}

ordered_json sum_lod(const TableRows& maps) {
    ordered_json sums = ordered_json::object();
    for (const auto& map : maps) add_map(sums, map);
    return sums;
}

bool is_numeric(const ordered_json& value) { return value.is_number() || value.is_boolean(); }

ordered_json guess_type(const ordered_json& value, std::string_view consumer) {
    if (consumer.empty()) {
        if (value.is_null()) return value;
        // The order decides the result: "12" would also read as a float, so integers go first.
        // "1.0" is not all digits and falls through to 1.0, while the float 3.7 is cut to 3 here.
        if (auto i = read_int(value)) return *i;
        if (auto f = read_float(value)) return *f;
        return txt::json2str(value);
    }
    // The same readers in the same order as above, so the column type agrees with the converted
    // value.
    if (consumer == "sqlite") {
        if (value.is_null()) return "string";
        if (read_int(value)) return "integer";
        if (read_float(value)) return "real";
        return "text";
    }
    return nullptr;
}

}  // namespace lib::base
