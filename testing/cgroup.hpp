// A memory cgroup for the runs of one test: it holds the processes that
// join it to a bound of memory, either moving the rest to swap (a host
// under memory pressure) or ending the process that passes it (a run that
// must stay within a bound). Needs root and a memory controller (cgroup
// version 1 or 2).
#pragma once

#include <cstddef>
#include <string>

namespace harness {

class MemoryCgroup {
public:
    enum class Past {
        Swap,  // what passes the bound goes to swap
        End,   // the kernel ends the process that passes it (no swap)
    };
    MemoryCgroup(std::size_t limit, Past past);
    // Removed once its processes have ended.
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    // The file a process writes its id (or "0", itself) to, to join it; a
    // run joins it through RunOptions::cgroup.
    [[nodiscard]] std::string procs() const { return dir_ + "/cgroup.procs"; }
    // Whether it was made; a test failure says why not.
    [[nodiscard]] bool made() const { return !dir_.empty(); }

private:
    std::string dir_;
};

}  // namespace harness
