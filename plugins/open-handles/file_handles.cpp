/*
 * Reads the kernel's file handle counters and turns their first line into three numbers, refusing
 * with a quoted line whatever doesn't fit; read fetches the text and leaves the judging to
 * parse_file_nr.
 */
#include "plugins/open-handles/file_handles.hpp"

#include <fmt/format.h>

namespace lib::file_handles {

namespace {

constexpr const char* PATH = "/proc/sys/fs/file-nr";

}  // namespace

Result<FileNr> parse_file_nr(std::string_view text) {
    const std::string_view line = procfs::next_line(text);
    std::uint64_t numbers[3];
    std::string_view rest = line;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto tab = rest.find('\t');
        // A tab must follow the first two fields and be missing after the third. "1581\t0" fails
        // at i = 1, a fourth number at i = 2.
        if ((tab == std::string_view::npos) != (i == 2))
            return fail(fmt::format("Cannot read the line \"{}\" of {}: not three numbers "
                                    "separated by tabs",
                                    line, PATH));
        // For the last field tab is npos, so substr takes all that is left.
        const auto number = procfs::to_u64(rest.substr(0, tab));
        if (!number)
            return fail(fmt::format("Cannot read the line \"{}\" of {}: \"{}\" is no number", line,
                                    PATH, rest.substr(0, tab)));
        numbers[i] = *number;
        if (tab != std::string_view::npos) rest.remove_prefix(tab + 1);
    }
    // The maximum is the divisor of the share that main.cpp computes.
    if (numbers[2] == 0)
        return fail(fmt::format("Cannot read the line \"{}\" of {}: a maximum of 0 handles", line, PATH));
    return ok(FileNr{numbers[0], numbers[1], numbers[2]});
}

Result<FileNr> read(procfs::Source& source) {
    auto text = source.read(PATH, procfs::Pieces::One);
    if (!text.ok) return fail(std::move(text.error));
    return parse_file_nr(text.value);
}

}  // namespace lib::file_handles
