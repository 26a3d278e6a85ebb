// A run's wall clock set by its time zone: a POSIX TZ rule under which a
// given epoch second is a chosen time of day, so a test can put a run just
// after or just before local midnight without touching the system clock.
// The run starts a little later than the second the rule was made for:
// leave it a margin (a minute before midnight, not a second).
#pragma once

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace harness {

struct WallClock {
    std::string tz;       // the rule, for RunOptions::tz
    long long offset = 0;  // local time minus UTC, in seconds
    long long now = 0;     // the epoch second the rule was made for

    // The local date `days` after the day of `now`, "YYYY-MM-DD".
    [[nodiscard]] std::string date(int days = 0) const {
        const std::time_t t = static_cast<std::time_t>(now + offset + days * 86400LL);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
        return text;
    }
};

// The clock under which `now` is `seconds` (0 to 86399) past local
// midnight. The zone lies east of UTC for a time before noon and west of it
// for a time after, so the local date is not the UTC date (unless `now` is
// that very time in UTC too): a run that took UTC's day shows it.
[[nodiscard]] inline WallClock wall_clock_at(long long now, int seconds) {
    const long long utc = ((now % 86400) + 86400) % 86400;
    long long offset = ((seconds - utc) % 86400 + 86400) % 86400;  // 0 to 86399: east
    if (seconds >= 43200 && offset != 0) offset -= 86400;           // west
    const long long magnitude = offset < 0 ? -offset : offset;
    // POSIX counts the offset the other way: "-" lies east of UTC.
    return {.tz = fmt::format("QMP{}{:02}:{:02}:{:02}", offset > 0 ? "-" : "+", magnitude / 3600,
                              magnitude / 60 % 60, magnitude % 60),
            .offset = offset,
            .now = now};
}

}  // namespace harness
