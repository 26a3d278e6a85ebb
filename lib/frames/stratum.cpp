#include "lib/frames/stratum.hpp"

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"

namespace lib::stratum {

Judged judge(long long stratum) {
    Judged judged;
    judged.text = fmt::format("Stratum is {}", stratum);
    if (stratum >= WARN) {
        judged.text += fmt::format(" is >= {} [WARNING]", WARN);
        judged.state = base::STATE_WARN;
    }
    judged.perfdata = base::get_perfdata("stratum", stratum, {}, WARN, {}, 0);
    return judged;
}

}  // namespace lib::stratum
