// The processes of the host from /proc/<pid>: a walk that reads each
// process's stat file and, when asked, its status file, its I/O counters
// and its open file descriptors, and the parsers of those files. A process
// that ends while the walk reads it is left out; a figure the walk may not
// read (another user's I/O counters, say) stays absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::process {

// /proc/<pid>/stat.
struct PidStat {
    int pid = 0;
    std::string name;  // the kernel's name of the process (at most 15 bytes), as it is
    char state = '?';  // R, S, D, Z, T, t, X, I, ...
    int ppid = 0;
    std::uint64_t utime = 0;      // clock ticks in user mode
    std::uint64_t stime = 0;      // clock ticks in kernel mode
    std::int64_t threads = 0;
    std::uint64_t starttime = 0;  // clock ticks after boot
    std::uint64_t vsize = 0;      // bytes
    std::int64_t rss = 0;         // pages
};

// Fails, quoting the text, when the name's parentheses or a field up to rss
// are missing or a number is malformed. The name is everything between the
// first "(" and the last ")", so names with blanks and parentheses are kept.
[[nodiscard]] Result<PidStat> parse_pid_stat(std::string_view text);

// /proc/<pid>/status, the figures the stat file lacks.
struct PidStatus {
    std::optional<std::string> name;          // "Name:", stripped
    std::optional<std::uint32_t> uid;         // real user id ("Uid:")
    std::optional<std::uint64_t> swap_bytes;  // "VmSwap:"; none for kernel threads
};
// Lines it does not know, or cannot read, are skipped.
[[nodiscard]] PidStatus parse_pid_status(std::string_view text);

// /proc/<pid>/cmdline: the words, each ended by a NUL byte (a process that
// rewrote its command line may end the last one without). Kernel threads and
// zombies have none.
[[nodiscard]] std::vector<std::string> parse_cmdline(std::string_view text);

// The status word of a state letter of the stat file: "running", "sleeping",
// "disk-sleep", "stopped", "tracing-stop", "zombie", "dead", "wake-kill",
// "waking", "parked", "idle"; "?" for a letter the kernel does not write.
[[nodiscard]] std::string_view status_word(char state);

// /proc/<pid>/io: bytes the process made the storage layer read and write.
struct PidIo {
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
};
// None when either line is missing or malformed.
[[nodiscard]] std::optional<PidIo> parse_pid_io(std::string_view text);

// What a walk reads besides the stat file; combine with "|".
enum Fields : unsigned {
    Stat = 0,
    Status = 1u << 0,  // uid, swap_bytes
    Io = 1u << 1,      // read_bytes, write_bytes
    Fds = 1u << 2,     // open_fds
    // The status file instead of the stat file (implies Status): the name is
    // the status file's, in which the kernel escapes tabs, line breaks and
    // backslashes; the figures of the stat file stay 0. A process whose
    // status file is gone or unreadable is left out.
    StatusOnly = 1u << 3,
    Cmdline = 1u << 4,  // cmdline
};

struct Process {
    int pid = 0;
    std::string name;  // the kernel's name, as in PidStat
    char state = '?';
    int ppid = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    std::int64_t threads = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
    std::uint64_t rss_bytes = 0;
    // Only with the fields asked for, and only where the process may be read.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint64_t> swap_bytes;
    std::optional<std::uint64_t> read_bytes;
    std::optional<std::uint64_t> write_bytes;
    std::optional<long long> open_fds;
    std::optional<std::vector<std::string>> cmdline;
};

// When the process started, in whole epoch seconds, from its start in clock
// ticks after boot and the boot time ("btime" of /proc/stat).
[[nodiscard]] std::uint64_t start_time(const Process& p, std::uint64_t boot_time);

// All processes, in the order /proc lists them. Fails when /proc cannot be
// listed, or with the parse error of a stat file that is there but
// malformed.
[[nodiscard]] Result<std::vector<Process>> walk(procfs::Source& source, unsigned fields = Stat);

}  // namespace lib::process
