// The system-wide table of open file handles from /proc/sys/fs/file-nr:
// how many handles the kernel has allocated, how many of those are unused,
// and the most it will allocate (fs.file-max).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/os/procfs.hpp"

namespace lib::file_handles {

struct FileNr {
    std::uint64_t allocated = 0;
    std::uint64_t unused = 0;
    std::uint64_t maximum = 0;
};

// The first line, three numbers separated by tabs, the maximum above 0.
// Fails, quoting the line, for anything else.
[[nodiscard]] Result<FileNr> parse_file_nr(std::string_view text);

// The figures of the source's /proc/sys/fs/file-nr.
[[nodiscard]] Result<FileNr> read(procfs::Source& source);

}  // namespace lib::file_handles
