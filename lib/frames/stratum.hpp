// The stratum rule of the clock checks that read a time service's status: a
// server of stratum 9 or more is too far from a reference clock to trust, so
// it raises the state to WARN and says so behind "Stratum is <n>".
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The offset thresholds in ms (WARN and CRIT for offsets this large or
// larger, either sign) and --test, which both offset checks take.
inline constexpr long long DEFAULT_WARN = 800;
inline constexpr long long DEFAULT_CRIT = 86400000;  // one day

struct Options {
    long long CRIT = DEFAULT_CRIT;
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

// The command line of an offset check.
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version);

}  // namespace lib::stratum
