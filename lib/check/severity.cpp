/*
 * Binds the --severity option to a caller's string and turns the chosen word into a state number.
 */
#include "lib/check/severity.hpp"

#include "lib/check/thresholds.hpp"
#include "lib/core/globals.hpp"

namespace lib::severity {

argparse::Option add_option(argparse::Parser& parser, std::string& field, std::string help) {
    return parser.option({"--severity"}, &field, std::move(help)).choices({"warn", "crit"});
}

// str2state() already answers 3 for unmatched words by default; value_or unwraps its optional.
int state(std::string_view severity) { return base::str2state(severity).value_or(base::STATE_UNKNOWN); }

}  // namespace lib::severity
