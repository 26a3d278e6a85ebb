// The --severity option of plugins whose findings have no threshold: "warn"
// or "crit", the state such a finding gets.
#pragma once

#include <string>
#include <string_view>

#include "lib/cli/argparse.hpp"

namespace lib::severity {

inline constexpr const char* VERSION = "2024041501";

// Adds --severity bound to `field` (its value the default), taking "warn" or
// "crit"; `help` is the plugin's own text ("%(default)s" shows the default).
argparse::Option add_option(argparse::Parser& parser, std::string& field, std::string help);

// The state of a severity word: STATE_WARN for "warn", STATE_CRIT for
// "crit", STATE_UNKNOWN for anything else.
[[nodiscard]] int state(std::string_view severity);

}  // namespace lib::severity
