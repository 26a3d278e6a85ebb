// The stratum rule of the clock checks that read a time service's status: a
// server of stratum 9 or more is too far from a reference clock to trust, so
// it raises the state to WARN and says so behind "Stratum is <n>".
#pragma once

#include <string>

namespace lib::stratum {

inline constexpr const char* VERSION = "2024021301";

// A stratum this high or higher warns.
inline constexpr long long WARN = 9;

struct Judged {
    std::string text;      // "Stratum is 9 is >= 9 [WARNING]"
    int state = 0;         // OK or WARN
    std::string perfdata;  // the item 'stratum'=9;9;;0;
};

[[nodiscard]] Judged judge(long long stratum);

}  // namespace lib::stratum
