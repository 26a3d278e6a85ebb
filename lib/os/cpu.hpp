// Processor statistics of the whole machine from /proc/stat: the time spent
// in each class since boot, the share of each class over an interval, the
// counters of context switches and interrupts, and the processors online.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::cpu {

// Clock ticks since boot summed over all processors, from the "cpu" line. A
// class the kernel does not write (older kernels write fewer columns) is 0.
// The kernel counts guest time inside user and guest_nice inside nice.
struct Times {
    std::uint64_t user = 0;
    std::uint64_t nice = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t iowait = 0;
    std::uint64_t irq = 0;
    std::uint64_t softirq = 0;
    std::uint64_t steal = 0;
    std::uint64_t guest = 0;
    std::uint64_t guest_nice = 0;
};

struct Stat {
    Times times;
    unsigned processors = 0;  // the "cpu<n>" lines: processors online
    // Counters since boot, none where the file lacks their line.
    std::optional<std::uint64_t> ctx_switches;     // "ctxt"
    std::optional<std::uint64_t> interrupts;       // first number of "intr"
    std::optional<std::uint64_t> soft_interrupts;  // first number of "softirq"
    std::optional<std::uint64_t> boot_time;        // "btime", epoch seconds
};

// The content of /proc/stat. Fails, quoting the line, for a "cpu" line with
// fewer than four numbers or with text that is no number, for a counter
// that is no number, and when there is no "cpu" line at all.
[[nodiscard]] Result<Stat> parse_stat(std::string_view text);

// The source's /proc/stat, parsed.
[[nodiscard]] Result<Stat> read_stat(procfs::Source& source);

// Percent of all processor time per class, each rounded to one decimal.
struct Percent {
    double user = 0;
    double nice = 0;
    double system = 0;
    double idle = 0;
    double iowait = 0;
    double irq = 0;
    double softirq = 0;
    double steal = 0;
    double guest = 0;
    double guest_nice = 0;
};

// The share of each class in the processor time that passed between two
// readings. The whole is the sum of the eight classes besides guest and
// guest_nice, which are already part of user and nice. A class whose counter
// went backwards counts 0; with no time passed every share is 0.
[[nodiscard]] Percent times_percent(const Times& before, const Times& after);

struct Measurement {
    Percent percent;
    Stat stat;  // the second reading
};

// Reads /proc/stat, waits for the interval through `sleep` (a plugin hands
// in lib::deadline::sleep; the wait is "the next sample of /proc/stat"),
// reads it again (the next sample of the source) and gives the shares
// between the two readings.
[[nodiscard]] Result<Measurement> measure(procfs::Source& source, std::chrono::milliseconds interval,
                                          procfs::Source::Sleep sleep);

}  // namespace lib::cpu
