/*
 * Judges a stratum against the fixed limit WARN, with a warning as the worst outcome, and
 * separately parses the offset checks' options, whose WARN and CRIT fields are milliseconds and
 * play no part in judge().
 */
#include "lib/frames/stratum.hpp"

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/io/canned.hpp"

namespace lib::stratum {

Judged judge(long long stratum) {
    Judged judged;
    judged.text = fmt::format("Stratum is {}", stratum);
    if (stratum >= WARN) {
        judged.text += fmt::format(" is >= {} [WARNING]", WARN);
        judged.state = base::STATE_WARN;
    }
    // The two {} leave the unit and the critical limit blank, as in 'stratum'=9;9;;0; where the 0
    // is the minimum.
    judged.perfdata = base::get_perfdata("stratum", stratum, {}, WARN, {}, 0);
    return judged;
}

Options parse_args(int argc, char** argv, const char* description, const char* version) {
    Options o;
    argparse::Parser parser(description, version);
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the offset, in ms. Default: >= {}", DEFAULT_CRIT));
    parser.option({"--test"}, &o.TEST, canned::HELP, args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the offset, in ms. Default: >= {}", DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

}  // namespace lib::stratum
