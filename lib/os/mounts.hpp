// The mounted file systems of the host and how full they are: the mount
// table of /proc/self/mounts, the kinds of file system the kernel knows from
// /proc/filesystems (those marked "nodev" live on no device), and the
// file-system statistics of a mount point (statvfs).
//
// Beside them, the mounted local block devices with their device-mapper
// names as udev reports them (get_real_disks).
//
// Mount points are looked up under the Source's root, so fixture trees may
// stand for "/" here too: a test mounts what it needs below the tree.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::mounts {

// One line of the mount table, with the kernel's octal escapes ("\040" for
// a blank) decoded.
struct Mount {
    std::string device;
    std::string mountpoint;
    std::string type;
    std::string options;
};

// The lines of /proc/self/mounts, in mount order. Fails, quoting the line,
// for a line of fewer than four fields.
[[nodiscard]] Result<std::vector<Mount>> parse_mounts(std::string_view text);

// The kinds of file system in /proc/filesystems that live on devices: those
// not marked "nodev", and zfs, whose datasets the kernel marks so but which
// lie on disks.
[[nodiscard]] std::vector<std::string> parse_filesystems(std::string_view text);

// The mounted file systems that live on devices, in mount order: entries
// without a device ("none" or empty) and of kinds that live on no device are
// left out.
[[nodiscard]] Result<std::vector<Mount>> physical(procfs::Source& source);

// How full a file system is, in bytes.
struct Usage {
    std::uint64_t total = 0;  // all blocks
    std::uint64_t used = 0;   // all blocks but the free ones
    std::uint64_t free = 0;   // blocks unprivileged users may still use
    double percent = 0;       // used / (used + free), one decimal; 0 when both are 0
};
[[nodiscard]] Usage usage(const struct statvfs& st);
// The usage of the file system a mount point (under the source's root) lies
// on. Fails with "Cannot read the usage of <path>: <reason>".
[[nodiscard]] Result<Usage> usage(procfs::Source& source, std::string_view mountpoint);

struct Inodes {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};
// The inodes of the file system `path` lies on. Fails with "Cannot read the
// file-system statistics of <path>: <reason>".
[[nodiscard]] Result<Inodes> inodes(const std::string& path);

}  // namespace lib::mounts
