/*
 * Converts between epoch seconds, local calendar fields and text. The ways from an instant to
 * fields meet in local(long long, int), which asks the C library for the zone's rules, and
 * format() turns the fields into text. The other way, timestr2datetime() runs a Reader along a
 * pattern and yields fields without a zone, and operator- compares such fields by counting
 * calendar days. The functions that call localtime_r() call tzset() first, so a change of TZ takes
 * effect at the next call.
 */
#include "lib/core/time.hpp"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::time {

namespace {

// Indexed by month - 1. The first three letters of a name serve as its short form, for reading and
// for writing.
constexpr std::string_view MONTHS[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
// In the order of weekday(), whose result is used as the index.
constexpr std::string_view WEEKDAYS[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                         "Friday", "Saturday", "Sunday"};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be from 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long days_from_civil(long long y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    // Integer division cuts towards zero, so years below zero are shifted first to round down: -1
    // gives era -1 and year 399 within it.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    // Days since 1 March. The fraction spreads the uneven month lengths: April is month 1 after
    // March, and (153 + 2) / 5 gives the 31 days of March before it.
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The fields of a DateTime are plain ints that a caller can set freely, so the month is checked
// before it is used as an index.
std::string_view month_name(const DateTime& v) {
    if (v.month < 1 || v.month > 12)
        throw std::out_of_range(fmt::format("month {} is out of range", v.month));
    return MONTHS[v.month - 1];
}

// 0 for Monday up to 6 for Sunday.
int weekday(const DateTime& v) {
    long long days = days_from_civil(v.year, v.month, v.day);
    // The remainder of a negative day count can be negative, and adding 7 lifts it to zero or
    // more. Day 0 gives 3, Thursday; day -1 gives 9 % 7 = 2, Wednesday.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
}

DateTime local(long long seconds, int microsecond) {
    auto t = static_cast<time_t>(seconds);
    // localtime_r() is not required to read TZ again, hence the tzset() call before it. It gives
    // null when the year does not fit its field.
    struct tm tm {};
    ::tzset();
    if (!::localtime_r(&t, &tm))
        throw std::out_of_range(fmt::format("epoch {} is out of the calendar's range", seconds));
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            microsecond};
}

DateTime local(double epoch) {
    // Written as a negated comparison so that NaN, for which the comparison is false, is refused
    // too. The limit also keeps the cast to long long below in range.
    if (!(std::fabs(epoch) < 1e17))
        throw std::out_of_range(fmt::format("epoch {} is out of the calendar's range", epoch));
    // Rounding down keeps the fraction at zero or above for times before 1970: -1.5 becomes -2 and
    // 500000 microseconds.
    double whole = std::floor(epoch);
    long long micros = std::llround((epoch - whole) * 1e6);
    // A fraction such as 0.9999997 rounds up to a full second, which has to be carried to keep
    // microseconds below 1000000.
    if (micros == 1000000) {
        whole += 1;
        micros = 0;
    }
    return local(static_cast<long long>(whole), static_cast<int>(micros));
}

// These three handle ASCII alone and ignore the locale, and bytes above 127 are valid input for
// them.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a date-time text along a pattern, field by field (a field takes the
// first form that fits, without trying shorter ones when a later field
// fails).
class Reader {
public:
    // Keeps views of both texts, so they must outlive the reader. The position and the fields are
    // not reset, so a reader is good for one read().
    Reader(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}

    DateTime read() {
        for (size_t p = 0; p < pattern_.size(); ++p) {
            char c = pattern_[p];
            // A run of blanks in the pattern counts as one, and the text must have at least one
            // white-space character there.
            if (is_space(c)) {
                while (p + 1 < pattern_.size() && is_space(pattern_[p + 1])) ++p;
                if (pos_ >= text_.size() || !is_space(text_[pos_])) mismatch();
                while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
            } else if (c == '%' && p + 1 < pattern_.size()) {
                field(pattern_[++p]);
            } else {
                // A "%" that ends the pattern has no directive after it and is matched here as a
                // plain character.
                if (pos_ >= text_.size() || lower(text_[pos_]) != lower(c)) mismatch();
                ++pos_;
            }
        }
        if (pos_ != text_.size())
            throw std::invalid_argument(
                fmt::format("unconverted data remains: \"{}\"", txt::printable(text_.substr(pos_))));
        // Checked after the whole text is read, because the day may come before the month and
        // year, as in "%d %b %Y". Without a year the default 1900 counts, which is no leap year,
        // so 29 February is refused.
        if (value_.day > days_in_month(value_.year, value_.month))
            throw std::invalid_argument(
                fmt::format("day is out of range for month: \"{}\"", txt::printable(text_)));
        return value_;
    }

private:
    [[noreturn]] void mismatch() const {
        throw std::invalid_argument(
            fmt::format("time data \"{}\" does not match format \"{}\"", txt::printable(text_), pattern_));
    }

    // Takes exactly `count` digits, so a two-digit year does not pass for %Y.
    int digits(size_t count) {
        if (pos_ + count > text_.size()) mismatch();
        int v = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!is_digit(text_[pos_ + i])) mismatch();
            v = v * 10 + (text_[pos_ + i] - '0');
        }
        pos_ += count;
        return v;
    }

    // Two digits from lo2 to hi, else one digit from lo1 to 9.
    int number(int lo2, int hi, int lo1) {
        if (pos_ + 1 < text_.size() && is_digit(text_[pos_]) && is_digit(text_[pos_ + 1])) {
            int v = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
            if (v >= lo2 && v <= hi) {
                pos_ += 2;
                return v;
            }
        }
        // Reached also when two digits are out of range: for a month, "13" gives 1 and leaves the
        // "3" for the rest of the pattern to match. "00" fails here, because 0 is below lo1.
        if (pos_ < text_.size() && is_digit(text_[pos_]) && text_[pos_] - '0' >= lo1)
            return text_[pos_++] - '0';
        mismatch();
    }

    // The index of the name (cut to `length` characters unless 0) that the
    // text continues with, in any letter case.
    template <size_t N>
    int name(const std::string_view (&names)[N], size_t length) {
        for (size_t i = 0; i < N; ++i) {
            std::string_view n = length ? names[i].substr(0, length) : names[i];
            // The subtraction cannot wrap, because the position moves forward only over characters
            // found to be there.
            if (text_.size() - pos_ < n.size()) continue;
            bool same = true;
            for (size_t k = 0; same && k < n.size(); ++k)
                same = lower(text_[pos_ + k]) == lower(n[k]);
            if (same) {
                pos_ += n.size();
                return static_cast<int>(i);
            }
        }
        mismatch();
    }

    void field(char directive) {
        switch (directive) {
            case 'Y': value_.year = digits(4); break;
            case 'y': {
                int y = digits(2);
                // The two-digit years split at 69: "68" is 2068 and "69" is 1969.
                value_.year = y < 69 ? 2000 + y : 1900 + y;
                break;
            }
            case 'm': value_.month = number(1, 12, 1); break;
            case 'd':
                // Accepts a day padded with a blank where the pattern has no blank before %d, as
                // "%b%d" for "Jun 1". A blank in the pattern would already have consumed the
                // padding.
                if (pos_ + 1 < text_.size() && text_[pos_] == ' ' && is_digit(text_[pos_ + 1]) &&
                    text_[pos_ + 1] != '0') {
                    value_.day = text_[pos_ + 1] - '0';
                    pos_ += 2;
                } else {
                    value_.day = number(1, 31, 1);
                }
                break;
            case 'H': value_.hour = number(0, 23, 0); break;
            case 'M': value_.minute = number(0, 59, 0); break;
            // There is no leap second: "60" is read as 6 and the "0" is left over.
            case 'S': value_.second = number(0, 59, 0); break;
            case 'f': {
                size_t n = 0;
                int micros = 0;
                while (n < 6 && pos_ < text_.size() && is_digit(text_[pos_])) {
                    micros = micros * 10 + (text_[pos_++] - '0');
                    ++n;
                }
                if (n == 0) mismatch();
                // Scales a short fraction to microseconds: "25" is 25 after two digits and 250000
                // after four more steps. Digits past the sixth are left in the text.
                for (; n < 6; ++n) micros *= 10;
                value_.microsecond = micros;
                break;
            }
            case 'b': value_.month = name(MONTHS, 3) + 1; break;
            case 'B': value_.month = name(MONTHS, 0) + 1; break;
            // The weekday must be a real name, but it is dropped without being compared with the
            // date.
            case 'a': (void)name(WEEKDAYS, 3); break;
            case 'A': (void)name(WEEKDAYS, 0); break;
            case 'Z': {
                size_t start = pos_;
                while (pos_ < text_.size() && lower(text_[pos_]) >= 'a' && lower(text_[pos_]) <= 'z')
                    ++pos_;
                // Needs at least one letter, so a numeric offset such as "+0100" does not match.
                if (pos_ == start) mismatch();
                break;
            }
            case '%':
                if (pos_ >= text_.size() || text_[pos_] != '%') mismatch();
                ++pos_;
                break;
            default:
                // Unlike format(), which copies an unknown directive, reading stops here with an
                // error.
                throw std::invalid_argument(
                    fmt::format("\"{}\" is a bad directive in format \"{}\"", directive, pattern_));
        }
    }

    std::string_view text_;
    std::string_view pattern_;
    // Index of the next character of the text still to be read; at most the size of the text.
    size_t pos_ = 0;
    DateTime value_;
};

}  // namespace

double operator-(const DateTime& a, const DateTime& b) {
    auto seconds = [](const DateTime& v) {
        return days_from_civil(v.year, v.month, v.day) * 86400 + v.hour * 3600 + v.minute * 60 +
               v.second;
    };
    // Whole seconds are subtracted as integers and the microseconds added afterwards, so large day
    // counts cost the fraction no precision before the final sum.
    return static_cast<double>(seconds(a) - seconds(b)) +
           (a.microsecond - b.microsecond) / 1e6;
}

long long now() { return static_cast<long long>(::time(nullptr)); }

double now_float() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

DateTime now_datetime() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Cutting the nanoseconds keeps the result below 1000000, so no carry is needed as in
    // local(double).
    return local(static_cast<long long>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000));
}

std::string now_iso() { return format(local(now(), 0)); }

std::string epoch2iso(double epoch) { return format(local(epoch)); }

std::string epoch2iso(std::string_view epoch) { return epoch2iso(base::to_float(epoch)); }

std::string moment(double epoch, double now) {
    return fmt::format("{} ({} ago)", epoch2iso(epoch), human::seconds2human(now - epoch));
}

std::string age_ms(double epoch_ms, long long now) {
    // Divides as a double so that milliseconds count: a moment 750 ms ago gives 0.75 seconds.
    return human::seconds2human(static_cast<double>(now) - epoch_ms / 1000);
}

std::string moment_ms(double epoch_ms, long long now) {
    return moment(epoch_ms / 1000, static_cast<double>(now));
}

DateTime timestr2datetime(std::string_view text, std::string_view pattern) {
    return Reader(text, pattern).read();
}

double timestrdiff(std::string_view text1, std::string_view text2, std::string_view pattern1,
                   std::string_view pattern2) {
    // Fields missing from a pattern keep their defaults, so a date alone stands for its midnight.
    return std::fabs(timestr2datetime(text1, pattern1) - timestr2datetime(text2, pattern2));
}

std::string utc_offset() {
    time_t t = ::time(nullptr);
    struct tm tm {};
    ::tzset();
    ::localtime_r(&t, &tm);
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder work on a positive number:
    // -12600 seconds becomes 3 hours and 30 minutes, "-0330".
    if (offset < 0) offset = -offset;
    return fmt::format("{}{:02}{:02}", sign, offset / 3600, offset % 3600 / 60);
}

std::string format(const DateTime& v, std::string_view pattern) {
    std::string out;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '%' || p + 1 == pattern.size()) {
            out += pattern[p];
            continue;
        }
        char d = pattern[++p];
        switch (d) {
            case 'Y': out += fmt::format("{:04}", v.year); break;
            // The second remainder keeps the two digits positive for years below zero: -1 gives
            // 99.
            case 'y': out += fmt::format("{:02}", ((v.year % 100) + 100) % 100); break;
            case 'm': out += fmt::format("{:02}", v.month); break;
            case 'd': out += fmt::format("{:02}", v.day); break;
            case 'H': out += fmt::format("{:02}", v.hour); break;
            case 'M': out += fmt::format("{:02}", v.minute); break;
            case 'S': out += fmt::format("{:02}", v.second); break;
            case 'f': out += fmt::format("{:06}", v.microsecond); break;
            case 'b': out += month_name(v).substr(0, 3); break;
            case 'B': out += month_name(v); break;
            case 'a': out += WEEKDAYS[weekday(v)].substr(0, 3); break;
            case 'A': out += WEEKDAYS[weekday(v)]; break;
            case 'Z': break;
            case '%': out += '%'; break;
            default:
                out += '%';
                out += d;
        }
    }
    return out;
}

}  // namespace lib::time
