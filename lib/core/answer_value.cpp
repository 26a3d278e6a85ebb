/*
 * Turns a parsed JSON value into a Value, testing the number kinds from the narrowest to the
 * widest before falling back to text.
 */
#include "lib/core/answer_value.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"

namespace lib::base {

Value answer_value(const nlohmann::ordered_json& value) {
    // Must come first: is_number_integer() also holds for unsigned numbers, and
    // 18446744073709551615 read as long long would become -1.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > std::numeric_limits<long long>::max())
        return static_cast<double>(value.get<unsigned long long>());
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return value.get<double>();
    return txt::json2str(value);
}

}  // namespace lib::base
