// The I/O counters of the host's block devices from /proc/diskstats: per
// kernel name of a disk or partition (sda, sda1, dm-0, loop3) the bytes and
// operations read and written, the merged requests and the time spent, all
// since boot. Both layouts the kernel has written are read: the full one
// (eleven counters, more from 4.18 and 5.5 on, which are ignored) and the
// short one of partitions on old kernels (operations and sectors only; the
// counters it lacks are 0).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::diskstats {

// Bytes count sectors of 512 bytes, whatever the device's own sector size;
// times are milliseconds.
struct Counters {
    std::uint64_t read_count = 0;
    std::uint64_t read_merged_count = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t read_time = 0;
    std::uint64_t write_count = 0;
    std::uint64_t write_merged_count = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t write_time = 0;
    std::uint64_t busy_time = 0;  // time the device had I/O in flight
    bool operator==(const Counters&) const = default;
};

using Disks = std::map<std::string, Counters, std::less<>>;

// The content of /proc/diskstats, by kernel name. Fails, quoting the line,
// for a line of neither layout or with a counter that is no number.
[[nodiscard]] Result<Disks> parse_diskstats(std::string_view text);

// The source's /proc/diskstats, parsed.
[[nodiscard]] Result<Disks> read_diskstats(procfs::Source& source);

// The kernel's name of a block device path: its last component ("sda1" for
// "/dev/sda1").
[[nodiscard]] std::string_view kernel_name(std::string_view device);

}  // namespace lib::diskstats
