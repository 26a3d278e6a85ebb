// Human-readable forms of sizes, rates, counts and durations as messages and
// tables show them (one decimal, the unit right behind the number: "1.5KiB",
// "72.0Mbps", "123.5K", "2W 2D"), and sizes with units read back into bytes,
// as users write them in thresholds ("9.5G", "@4K:5 MiB").
#pragma once

#include <string>
#include <string_view>

namespace lib::human {

inline constexpr const char* VERSION = "2024033002";

// Bytes in powers of 1024, from B up to YiB: 1023.0B, 1.0KiB, 1.5KiB.
// Numbers below 1024, negative ones included, are shown in B.
[[nodiscard]] std::string bytes2human(double bytes);

// A bit count shown in byte units (its eighth): 4 bits are 0.5B.
[[nodiscard]] std::string bits2human(double bits);

// Bits per second in powers of 1000, from bps up to Ybps: 999.0bps, 72.0Mbps.
[[nodiscard]] std::string bps2human(double bps);

// A count in powers of 1000 with the suffixes K, M, G, T, P, E, Z, Y:
// 999.9, 123.5K, -2.5K. A text that does not read as a number comes back
// unchanged.
[[nodiscard]] std::string number2human(double number);
[[nodiscard]] std::string number2human(std::string_view number);

// A duration from years (365 days) and months (30 days) down to picoseconds,
// each unit that is not zero as count and name ("2W 2D 1h 29m 35s"); with
// keep_short only the first two parts; with full_name the long names
// ("1hour", "2days"). Zero seconds give the empty text; negative durations
// are written with a leading "-". A text that is no number throws
// std::invalid_argument.
[[nodiscard]] std::string seconds2human(double seconds, bool keep_short = true,
                                        bool full_name = false);
[[nodiscard]] std::string seconds2human(std::string_view seconds, bool keep_short = true,
                                        bool full_name = false);

// Whole bytes of a size text such as "3.072GiB", "512 kb", "9.5G", "512b" or
// "4096", in any letter case. KiB to YiB always count in powers of 1024; K to
// Y (with or without a "B") in powers of 1024, or 1000 when binary is false;
// a number without a unit is bytes. A text that cannot be read gives 0;
// sizes beyond the integer range stop at its limit.
[[nodiscard]] long long human2bytes(std::string_view size, bool binary = true);

// A Nagios range whose bounds carry size units with the bounds in bytes:
// "@4K:5 MiB" is "@4096:5242880", "10M:" is "10485760:", "500000" stays.
[[nodiscard]] std::string humanrange2bytes(std::string_view range);

}  // namespace lib::human
