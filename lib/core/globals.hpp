// The four plugin states; each is also the exit code of a run.
#pragma once

namespace lib::globals {

inline constexpr const char* VERSION = "2023112901";
inline constexpr const char* AUTHOR = "Quorvane Monitoring Plugins";

inline constexpr int STATE_OK = 0;
inline constexpr int STATE_WARN = 1;
inline constexpr int STATE_CRIT = 2;
inline constexpr int STATE_UNKNOWN = 3;

}  // namespace lib::globals

// The run's helpers name the states as lib::base::STATE_*.
namespace lib::base {
using globals::STATE_CRIT;
using globals::STATE_OK;
using globals::STATE_UNKNOWN;
using globals::STATE_WARN;
}  // namespace lib::base
