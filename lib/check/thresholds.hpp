// Judging values: state words and markers, the worst of two states, the
// comparison of a value with warning and critical thresholds or Nagios
// ranges, and the performance-data items that carry values and thresholds
// to the monitoring core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/globals.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/result.hpp"

namespace lib::base {

// One performance-data item: 'label'=value[unit];warn;crit;min;max and a blank.
// In the label a "'" is doubled, and "=" and control characters (line
// breaks) become "_", so no label can end early or add items of its own.
// Nor can a value given as text: one that is not "-", "." and digits (with
// an optional unit s, ms, us, %, B, KB, MB, GB, TB or c) becomes "U", the
// value not determined, and the unit goes; warn and crit given as text keep
// only such numbers and ranges of them (":", "~", "@"), min and max only
// numbers; others are left empty.
[[nodiscard]] std::string get_perfdata(std::string_view label, const Value& value,
                                       std::string_view unit = {}, const Value& warn = {},
                                       const Value& crit = {}, const Value& min = {},
                                       const Value& max = {});

// The sentence that opens a status text after judging several things:
// "There are critical errors." (CRIT), "There are warnings." (WARN), else
// "Everything is ok.".
[[nodiscard]] std::string_view state_summary(int state);

// CRIT over WARN over UNKNOWN over OK.
[[nodiscard]] int get_worst(int state1, int state2);

// "[WARNING]" and friends, with prefix and suffix; OK is empty unless
// empty_ok is false; a number that is no state comes back as its digits.
[[nodiscard]] std::string state2str(int state, bool empty_ok = true, std::string_view prefix = {},
                                    std::string_view suffix = {});

// "ok", "warn...", "crit...", "unkn..." (any case) to a state; anything else
// is UNKNOWN, or nothing when ignore_error is false.
[[nodiscard]] std::optional<int> str2state(std::string_view word, bool ignore_error = true);

// Judges a value: with ge, gt, le, lt, eq, ne against the numbers warn and
// crit (crit first), with "range" against two Nagios ranges. An unknown
// operator gives UNKNOWN; a malformed range ends the run through coe.
[[nodiscard]] int get_state(const Value& value, const Value& warn, const Value& crit,
                            std::string_view op = "ge");

// Whether the value lies inside the Nagios range [@][start:][end] (inverted
// with "@"); (false, error) for a malformed range; a bound that is not a
// number raises. No range ("none" in any case) matches every value.
[[nodiscard]] Result<bool> match_range(const Value& value, const Value& range);

}  // namespace lib::base
