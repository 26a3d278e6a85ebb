// The mounted local block devices and their device-mapper names, for the
// disks' counters (plugins/blockdev-throughput/diskstats.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib::real_disks {

// Where get_real_disks finds the tool that reports udev properties.
inline constexpr const char* UDEVADM = "/sbin/udevadm";

// A mounted local block device.
struct RealDisk {
    std::string bd;   // block device path, such as /dev/sda1 or /dev/dm-0
    std::string dmd;  // /dev/mapper/<name>, or empty for no device-mapper device
    std::string mp;   // mount points as /proc/mounts writes them, joined by blanks
    bool operator==(const RealDisk&) const = default;
};

// The mounted local block devices from <root>/proc/mounts, in the order they
// first appear, with their udev names looked up by `udevadm`; empty when the
// file cannot be read.
[[nodiscard]] std::vector<RealDisk> get_real_disks(std::string_view root = "",
                                                   const std::string& udevadm = UDEVADM);

}  // namespace lib::real_disks
