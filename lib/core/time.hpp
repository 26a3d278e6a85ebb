// Times as plugins stamp, read, compare and show them: the current time in
// its forms, epoch seconds as local date-time text, moments with their age,
// date-time texts read with a pattern, and the local offset from UTC.
// Everything is in the host's local time zone (TZ honoured); day and month
// names are English whatever the locale.
//
// Patterns use the strftime/strptime directives %Y %y %m %d %H %M %S %f %a %A
// %b %B %Z and %%; blanks in a pattern match any run of white space, other
// characters match themselves in any letter case. %Z reads a zone name such
// as "GMT" without applying it: the value stays a local wall-clock time.
//
// Inside namespace lib, `time` names this module: call the C function as
// ::time or std::time there.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace lib::time {

inline constexpr const char* VERSION = "2024032101";

inline constexpr std::string_view ISO_PATTERN = "%Y-%m-%d %H:%M:%S";

// A local date and time as a wall clock shows it, without a zone. Fields not
// read from a text keep these defaults.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// a - b in seconds, fractional, counted on the calendar (every day 86400
// seconds, whatever the zone did in between).
[[nodiscard]] double operator-(const DateTime& a, const DateTime& b);

// The current time: now() whole epoch seconds (the forms "epoch" and
// default), now_float() fractional epoch seconds ("float"), now_datetime()
// the local date-time ("datetime"), now_iso() its text "2024-03-21 09:30:00"
// ("iso").
[[nodiscard]] long long now();
[[nodiscard]] double now_float();
[[nodiscard]] DateTime now_datetime();
[[nodiscard]] std::string now_iso();

// Local date-time text ("%Y-%m-%d %H:%M:%S") of epoch seconds. A text that
// is no number throws std::invalid_argument; a time the calendar cannot hold
// throws std::out_of_range.
[[nodiscard]] std::string epoch2iso(double epoch);
[[nodiscard]] std::string epoch2iso(std::string_view epoch);
// The moment text of a past time: its local date-time and, in parentheses,
// its age at `now` in the short human form, "2024-03-14 09:30:00 (2h 5m ago)".
[[nodiscard]] std::string moment(double epoch, double now);

// The same for a moment as answers send it, in epoch milliseconds: moment_ms
// gives its local date-time and its age, "2024-01-02 03:04:05
// (2h 5m ago)"; age_ms the age alone, "2h 5m". The age is counted from
// `now` (epoch seconds) and written by lib::human::seconds2human (the two
// largest units); a moment in the future has a "-" in front of its age.
[[nodiscard]] std::string age_ms(double epoch_ms, long long now = lib::time::now());
[[nodiscard]] std::string moment_ms(double epoch_ms, long long now = lib::time::now());

// Reads a date-time text that fits the pattern whole; otherwise throws
// std::invalid_argument naming the text and the pattern.
[[nodiscard]] DateTime timestr2datetime(std::string_view text,
                                        std::string_view pattern = ISO_PATTERN);

// The absolute difference of two date-time texts in seconds.
[[nodiscard]] double timestrdiff(std::string_view text1, std::string_view text2,
                                 std::string_view pattern1 = ISO_PATTERN,
                                 std::string_view pattern2 = ISO_PATTERN);

// The local offset from UTC now, such as "+0200" or "-0330".
[[nodiscard]] std::string utc_offset();

// A date-time written with a pattern; %Z writes nothing (the value has no
// zone), an unknown directive stays as it is.
[[nodiscard]] std::string format(const DateTime& value, std::string_view pattern = ISO_PATTERN);

}  // namespace lib::time
