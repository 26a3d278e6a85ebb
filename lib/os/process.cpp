/*
 * Reads the per-process files under /proc and gathers them into one Process for each running
 * process. walk takes the list of pids, reads the stat file or, on request, the status file alone,
 * and then adds the optional figures in a fixed order. Each file's text goes through its own
 * parser, which returns owned values and touches no file. Processes may end at any moment during
 * the walk, so a vanished file drops that process, while a figure that cannot be read is left
 * unset. A stat file that is present but malformed ends the whole walk with an error.
 */
#include "lib/os/process.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace lib::process {

namespace {

// Fields after the name, counted from the state (field 3 of the file).
constexpr std::size_t STATE = 0, PPID = 1, UTIME = 11, STIME = 12, THREADS = 17, STARTTIME = 19,
                      VSIZE = 20, RSS = 21;

Failure bad_stat(std::string_view text, std::string_view what) {
    return fail(fmt::format("Cannot read the process stat line \"{}\": {}", text, what));
}

// The value of a "Key:\t<value>" line of a status or io file, or none.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    // The length check guarantees that there is a character after the key, and that character must
    // be the colon. This keeps "VmSwapped:" from passing as "VmSwap".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
        return std::nullopt;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// A process that ended between listing and reading, as the kernel says it.
bool ended(int error) { return error == ENOENT || error == ESRCH; }

}  // namespace

Result<PidStat> parse_pid_stat(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // The name may itself hold blanks and parentheses, so only the outermost pair can be trusted
    // to bound it: "7 (a) b) S" gives "a) b". An empty name, as in "7 () S", has close equal to
    // open + 2 and is accepted; a smaller close means that the last ")" is not behind the opening
    // one.
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return bad_stat(text, "no name in parentheses");
    PidStat s;
    // The number is parsed as 64 bits and checked against the range of int, so the cast below
    // cannot change it.
    auto pid = procfs::to_i64(text.substr(0, open));
    if (!pid || *pid <= 0 || *pid > INT32_MAX) return bad_stat(text, "no process id before the name");
    s.pid = static_cast<int>(*pid);
    s.name = std::string(text.substr(open + 2, close - open - 2));

    std::vector<std::string_view> words;
    // Splitting starts behind the name, which is why the indexes count from the state and blanks
    // in the name cannot shift them. The limit of RSS + 1 = 22 words ignores whatever follows rss.
    procfs::split_words(text.substr(close + 1), words, RSS + 1);
    if (words.size() <= RSS) return bad_stat(text, "fewer fields than the kernel writes");
    if (words[STATE].size() != 1) return bad_stat(text, fmt::format("\"{}\" is no state", words[STATE]));
    s.state = words[STATE][0];
    auto number = [&](std::size_t i) { return procfs::to_i64(words[i]); };
    auto unsigned_number = [&](std::size_t i) { return procfs::to_u64(words[i]); };
    const auto ppid = number(PPID);
    const auto utime = unsigned_number(UTIME);
    const auto stime = unsigned_number(STIME);
    const auto threads = number(THREADS);
    const auto starttime = unsigned_number(STARTTIME);
    const auto vsize = unsigned_number(VSIZE);
    const auto rss = number(RSS);
    // All numbers are checked before any is stored. A parent id of 0 is valid, since the first
    // processes of a system have no parent.
    if (!ppid || *ppid < 0 || *ppid > INT32_MAX || !utime || !stime || !threads || !starttime ||
        !vsize || !rss)
        return bad_stat(text, "a field is no number");
    s.ppid = static_cast<int>(*ppid);
    s.utime = *utime;
    s.stime = *stime;
    s.threads = *threads;
    s.starttime = *starttime;
    s.vsize = *vsize;
    s.rss = *rss;
    return ok(std::move(s));
}

PidStatus parse_pid_status(std::string_view text) {
    PidStatus status;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        if (auto name = value_of(line, "Name")) {
            // value_of has already removed the blanks in front, so only the end is left to strip.
            while (!name->empty() && (name->back() == ' ' || name->back() == '\t'))
                name->remove_suffix(1);
            status.name = std::string(*name);
        } else if (auto uid = value_of(line, "Uid")) {
            // The line lists several user ids, and the limit of one word takes the first, the real
            // one. A value beyond 32 bits leaves uid unset rather than cut short.
            procfs::split_words(*uid, words, 1);
            if (!words.empty())
                if (auto v = procfs::to_u64(words[0]); v && *v <= UINT32_MAX)
                    status.uid = static_cast<std::uint32_t>(*v);
        } else if (auto swap = value_of(line, "VmSwap")) {
            procfs::split_words(*swap, words, 2);
            // Another unit, or a number that would overflow when multiplied by 1024, leaves the
            // figure unset. 128 kB becomes 131072.
            if (words.size() == 2 && words[1] == "kB")
                if (auto v = procfs::to_u64(words[0]); v && *v <= UINT64_MAX / 1024)
                    status.swap_bytes = *v * 1024;
        }
    }
    return status;
}

std::vector<std::string> parse_cmdline(std::string_view text) {
    std::vector<std::string> words;
    // Only one NUL is removed, the end mark of the last word; without this the loop would add an
    // empty word at the end. Further NULs stand for real empty words: "a", NUL, NUL, "b" gives
    // "a", "" and "b".
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.empty()) return words;
    for (;;) {
        const auto end = text.find('\0');
        // On the last word end is npos, and substr then takes all that is left.
        words.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

std::string_view status_word(char state) {
    switch (state) {
        case 'R': return "running";
        case 'S': return "sleeping";
        case 'D': return "disk-sleep";
        case 'T': return "stopped";
        case 't': return "tracing-stop";
        case 'Z': return "zombie";
        case 'X':
        case 'x': return "dead";
        case 'K': return "wake-kill";
        case 'W': return "waking";
        case 'P': return "parked";
        case 'I': return "idle";
        default: return "?";
    }
}

std::uint64_t start_time(const Process& p, std::uint64_t boot_time) {
    // Integer division drops the part of a second: at 100 ticks a second, 9001 ticks add 90
    // seconds.
    return boot_time + p.start_ticks / static_cast<std::uint64_t>(procfs::clock_ticks());
}

std::optional<PidIo> parse_pid_io(std::string_view text) {
    std::optional<std::uint64_t> read, write;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        if (auto v = value_of(line, "read_bytes"))
            read = procfs::to_u64(*v);
        else if (auto w = value_of(line, "write_bytes"))
            write = procfs::to_u64(*w);
    }
    // Both counters or nothing: a malformed number leaves its optional empty, just like a missing
    // line, so a caller never sees half a pair.
    if (!read || !write) return std::nullopt;
    return PidIo{*read, *write};
}

Result<std::vector<Process>> walk(procfs::Source& source, unsigned fields) {
    auto pids = source.pids();
    if (!pids.ok) return fail(std::move(pids.error));
    const double ticks = static_cast<double>(procfs::clock_ticks());
    const auto page = static_cast<std::uint64_t>(procfs::page_size());
    std::vector<Process> found;
    found.reserve(pids.value.size());
    char path[64];
    // Each read sets this view anew. What goes into a Process is copied by the parsers, so no
    // result points into it.
    std::string_view text;
    for (const int pid : pids.value) {
        Process p;
        p.pid = pid;
        const bool status_only = fields & StatusOnly;
        if (!status_only) {
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            // Any read error or an empty file skips the process here, since without its stat line
            // there is nothing to report. Text that is there but does not parse fails the walk
            // instead.
            if (source.try_read(path, &text, procfs::Pieces::One) != 0 || text.empty()) continue;
            auto stat = parse_pid_stat(text);
            if (!stat.ok) return fail(std::move(stat.error));
            p.name = std::move(stat.value.name);
            p.state = stat.value.state;
            p.ppid = stat.value.ppid;
            p.user_seconds = static_cast<double>(stat.value.utime) / ticks;
            p.system_seconds = static_cast<double>(stat.value.stime) / ticks;
            p.threads = stat.value.threads;
            p.start_ticks = stat.value.starttime;
            // rss is signed in the file; a negative value would turn into a huge number in the
            // unsigned product, so it counts as 0.
            p.rss_bytes = stat.value.rss > 0 ? static_cast<std::uint64_t>(stat.value.rss) * page : 0;
        }
        bool gone = false;
        if (fields & (Status | StatusOnly)) {
            std::snprintf(path, sizeof path, "/proc/%d/status", pid);
            const int error = source.try_read(path, &text, procfs::Pieces::One);
            // With the status file alone, any error drops the process because nothing else is
            // known about it. Otherwise only the errors of an ended process do, and a refused read
            // merely leaves uid and swap_bytes unset.
            if (status_only && error != 0) continue;
            if (ended(error)) gone = true;
            if (error == 0) {
                PidStatus status = parse_pid_status(text);
                // The name is replaced only in this mode; otherwise the one from the stat file,
                // which is not escaped, stays.
                if (status_only && status.name) p.name = std::move(*status.name);
                p.uid = status.uid;
                p.swap_bytes = status.swap_bytes;
            }
        }
        if ((fields & Io) && !gone) {
            std::snprintf(path, sizeof path, "/proc/%d/io", pid);
            const int error = source.try_read(path, &text, procfs::Pieces::One);
            if (ended(error)) gone = true;
            if (error == 0)
                if (auto io = parse_pid_io(text)) {
                    p.read_bytes = io->read_bytes;
                    p.write_bytes = io->write_bytes;
                }
        }
        if ((fields & Fds) && !gone) {
            std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
            const long long count = source.count_entries(path);
            // A negative count is the error number with its sign turned, so it is turned back
            // before the test.
            if (count < 0 && ended(static_cast<int>(-count))) gone = true;
            if (count >= 0) p.open_fds = count;
        }
        if ((fields & Cmdline) && !gone) {
            std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
            const int error = source.try_read(path, &text);
            if (ended(error)) gone = true;
            // An empty file sets an empty list, which differs from the unset value of a command
            // line that was not asked for or could not be read.
            if (error == 0) p.cmdline = parse_cmdline(text);
        }
        // A process found gone at any step is dropped whole, together with the figures already
        // read.
        if (!gone) found.push_back(std::move(p));
    }
    return ok(std::move(found));
}

}  // namespace lib::process
