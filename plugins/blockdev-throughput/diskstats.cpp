/*
 * Turns the text of /proc/diskstats into a map from kernel name to counters. The number of words
 * in a line selects the layout, and the first line that cannot be read ends the parse with an
 * error instead of a partial map. A caller finds a device's entry by passing its path through
 * kernel_name first.
 */
#include "plugins/blockdev-throughput/diskstats.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace lib::diskstats {

namespace {

constexpr std::uint64_t SECTOR_BYTES = 512;
// major, minor, name and the eleven counters of the full layout.
constexpr std::size_t FULL_WORDS = 14;
// major, minor, name, reads, read sectors, writes, written sectors.
constexpr std::size_t SHORT_WORDS = 7;

}  // namespace

Result<Disks> parse_diskstats(std::string_view text) {
    Disks disks;
    std::vector<std::string_view> words;
    // Kept across lines without a reset: a full line fills all eleven slots and a short one the
    // first four, and each branch below reads only slots its own layout has filled.
    std::array<std::uint64_t, FULL_WORDS - 3> n{};
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        // The limit cuts off the newer counters, so a line of 20 words also counts as full with
        // 14.
        procfs::split_words(line, words, FULL_WORDS);
        if (words.empty()) continue;
        const bool full = words.size() == FULL_WORDS;
        if (!full && words.size() != SHORT_WORDS)
            return fail(fmt::format("Cannot read the line \"{}\" of /proc/diskstats: {} fields", line,
                                    words.size()));
        for (std::size_t i = 3; i < words.size(); ++i) {
            auto v = procfs::to_u64(words[i]);
            if (!v)
                return fail(fmt::format("Cannot read the line \"{}\" of /proc/diskstats: \"{}\" is no count",
                                        line, words[i]));
            n[i - 3] = *v;
        }
        Counters c;
        if (full) {
            c.read_count = n[0];
            c.read_merged_count = n[1];
            c.read_bytes = n[2] * SECTOR_BYTES;
            c.read_time = n[3];
            c.write_count = n[4];
            c.write_merged_count = n[5];
            c.write_bytes = n[6] * SECTOR_BYTES;
            c.write_time = n[7];
            // Slots 8 and 10, the I/Os in flight and the weighted time, are not kept.
            c.busy_time = n[9];
        } else {
            c.read_count = n[0];
            c.read_bytes = n[1] * SECTOR_BYTES;
            c.write_count = n[2];
            c.write_bytes = n[3] * SECTOR_BYTES;
        }
        // The key is a copy, as the words only point into `text`. For a repeated name the last
        // line wins.
        disks.insert_or_assign(std::string(words[2]), c);
    }
    return ok(std::move(disks));
}

Result<Disks> read_diskstats(procfs::Source& source) {
    auto text = source.read("/proc/diskstats");
    if (!text.ok) return fail(std::move(text.error));
    return parse_diskstats(text.value);
}

// The result points into `device` and must not outlive it. A name without a slash comes back
// whole.
std::string_view kernel_name(std::string_view device) {
    const auto slash = device.rfind('/');
    return slash == std::string_view::npos ? device : device.substr(slash + 1);
}

}  // namespace lib::diskstats
