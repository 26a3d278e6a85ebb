// Physical memory and swap of the host from /proc/meminfo and /proc/vmstat:
// the figures in bytes as free(1) shows them, the share in use, and the
// bytes swapped in and out since boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::memory {

// The lines of /proc/meminfo the figures come from, in bytes; a line the
// kernel does not write counts 0.
struct Meminfo {
    std::uint64_t total = 0;                 // MemTotal
    std::uint64_t free = 0;                  // MemFree
    std::optional<std::uint64_t> available;  // MemAvailable, written since Linux 3.14
    std::uint64_t buffers = 0;               // Buffers
    std::uint64_t cached = 0;                // Cached
    std::uint64_t reclaimable = 0;           // SReclaimable
    std::uint64_t shared = 0;                // Shmem
    std::uint64_t swap_total = 0;            // SwapTotal
    std::uint64_t swap_free = 0;             // SwapFree
};

// Fails, quoting the line, when one of the lines above holds no number of
// kB. Lines it does not use are skipped.
[[nodiscard]] Result<Meminfo> parse_meminfo(std::string_view text);

// Pages swapped in and out since boot ("pswpin", "pswpout" of
// /proc/vmstat); 0 where the line is missing.
struct Vmstat {
    std::uint64_t swapped_in_pages = 0;
    std::uint64_t swapped_out_pages = 0;
};
// Fails, quoting the line, when one of the two lines holds no number.
[[nodiscard]] Result<Vmstat> parse_vmstat(std::string_view text);

// Physical memory in bytes.
struct Physical {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t used = 0;  // total - free - buffers - cached, as free(1) shows it
    std::uint64_t free = 0;
    std::uint64_t shared = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;  // page cache and reclaimable slab
    double percent = 0;        // (total - available) / total, one decimal; 0 without a total
};
// Without MemAvailable (kernels before 3.14) the available memory is
// estimated as free + buffers + cached.
[[nodiscard]] Physical physical(const Meminfo& info);

// Swap in bytes.
struct Swap {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0;  // used / total, one decimal; 0 without swap
    std::uint64_t swapped_in_bytes = 0;   // since boot
    std::uint64_t swapped_out_bytes = 0;  // since boot
};
[[nodiscard]] Swap swap(const Meminfo& info, const Vmstat& vmstat);

// The figures of the source's /proc/meminfo (and, for swap, /proc/vmstat).
[[nodiscard]] Result<Physical> read_physical(procfs::Source& source);
[[nodiscard]] Result<Swap> read_swap(procfs::Source& source);

}  // namespace lib::memory
