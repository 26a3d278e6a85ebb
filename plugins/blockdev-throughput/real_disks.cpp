#include "plugins/blockdev-throughput/real_disks.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"
#include "lib/os/procfs.hpp"

namespace lib::real_disks {

namespace {

// The value of `name` in the NAME=value lines of udevadm's property output.
std::string udev_property(std::string_view output, std::string_view name) {
    while (!output.empty()) {
        const std::string_view line = procfs::next_line(output);
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(0, eq) == name) return std::string(line.substr(eq + 1));
    }
    return {};
}

}  // namespace

std::vector<RealDisk> get_real_disks(std::string_view root, const std::string& udevadm) {
    auto mounts = disk::read_file(fmt::format("{}/proc/mounts", root));
    if (!mounts.ok) return {};

    std::unordered_map<std::string, std::string> udev_output;  // per device, asked once
    auto property = [&](const std::string& device, std::string_view name) {
        auto [it, fresh] = udev_output.try_emplace(device);
        if (fresh) {
            auto run = shell::shell_exec({udevadm, "info", "--query=property", "--name", device});
            if (run.ok) it->second = std::move(run.value.out);
        }
        return udev_property(it->second, name);
    };

    std::vector<RealDisk> disks;
    std::unordered_map<std::string, size_t> index;
    // Mount points stay as the kernel escapes them; lines that are not
    // mounts of a device (and any that do not begin with one) are skipped.
    std::vector<std::string_view> words;
    for (std::string_view text = mounts.value; !text.empty();) {
        const std::string_view line = procfs::next_line(text);
        if (!line.starts_with("/dev/")) continue;
        procfs::split_words(line, words, 2);
        if (words.size() < 2) continue;
        std::string device(words[0]);
        const std::string_view mount_point = words[1];

        RealDisk disk;
        if (device.starts_with("/dev/mapper/")) {
            disk.dmd = device;
            disk.bd = property(device, "DEVNAME");
        } else {
            disk.bd = device;
            std::string name = property(device, "DM_NAME");
            if (!name.empty()) disk.dmd = "/dev/mapper/" + name;
        }
        // A mapper device whose block device udev does not know keeps a
        // record of its own instead of sharing the one of the empty name.
        const std::string& key = disk.bd.empty() ? disk.dmd : disk.bd;
        auto [it, fresh] = index.try_emplace(key, disks.size());
        if (fresh) {
            disk.mp = mount_point;
            disks.push_back(std::move(disk));
        } else {
            disks[it->second].mp += ' ';
            disks[it->second].mp += mount_point;
        }
    }
    return disks;
}

}  // namespace lib::real_disks
