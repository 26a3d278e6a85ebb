// Values of JSON answers as performance data and thresholds take them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/core/numbers.hpp"

namespace lib::base {

// Integers and floating-point numbers as such (an integer beyond the range
// of long long as floating-point), anything else in its text form
// (txt::json2str), which get_perfdata shows as "U" unless it reads as a
// number.
[[nodiscard]] Value answer_value(const nlohmann::ordered_json& value);

}  // namespace lib::base
