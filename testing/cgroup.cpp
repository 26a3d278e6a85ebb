/*
 * Creates a memory cgroup directory under /sys/fs/cgroup, writes its limits and removes it at the
 * end. The constructor chooses version 1 or version 2 file names by what the host offers. dir_ is
 * set only once the directory exists, so an empty dir_ marks failure for made() and the
 * destructor.
 */
#include "testing/cgroup.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace harness {

namespace {

bool write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written) ADD_FAILURE() << path << " <- " << text << ": " << std::strerror(error);
    return written;
}

}  // namespace

MemoryCgroup::MemoryCgroup(std::size_t limit, Past past) {
    namespace fs = std::filesystem;
    static std::atomic<int> made{0};
    // The process id separates concurrent test programs, the counter the objects within one: the
    // first two of process 4711 end in 4711-0 and 4711-1.
    const std::string name = fmt::format("qmp-test-{}-{}", getpid(), made++);
    const std::string bytes = std::to_string(limit);
    std::string dir;
    // The limit first, then the one of memory and swap together, which may
    // not be below it.
    std::vector<std::pair<std::string, std::string>> limits;
    if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
        dir = "/sys/fs/cgroup/memory/" + name;
        limits = {{"memory.limit_in_bytes", bytes}};
        // With both limits equal, pages moved to swap still count in full, so swapping gains
        // nothing.
        if (past == Past::End && fs::exists("/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes"))
            limits.emplace_back("memory.memsw.limit_in_bytes", bytes);
    } else if (read_file("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
        // In version 2 a child has the memory.* files only if its parent's subtree_control lists
        // the controller.
        if (read_file("/sys/fs/cgroup/cgroup.subtree_control").find("memory") == std::string::npos &&
            !write_text("/sys/fs/cgroup/cgroup.subtree_control", "+memory"))
            return;
        dir = "/sys/fs/cgroup/" + name;
        limits = {{"memory.max", bytes}};
        if (past == Past::End) limits.emplace_back("memory.swap.max", "0");
    } else {
        ADD_FAILURE() << "no memory cgroup controller";
        return;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        ADD_FAILURE() << dir << ": " << std::strerror(errno);
        return;
    }
    dir_ = dir;
    for (const auto& [file, value] : limits) {
        // Without swap accounting there is no swap to forbid.
        if (file == "memory.swap.max" && !fs::exists(dir_ + "/" + file)) continue;
        // A group without all its limits is not kept; clearing dir_ also stops the destructor from
        // removing it again.
        if (!write_text(dir_ + "/" + file, value)) {
            ::rmdir(dir_.c_str());
            dir_.clear();
            return;
        }
    }
}

MemoryCgroup::~MemoryCgroup() {
    // The kernel refuses to remove a cgroup that still holds processes.
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace harness
