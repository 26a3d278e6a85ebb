/*
 * Reads memory and swap figures from /proc/meminfo and /proc/vmstat and derives usage from them.
 * The two parsers turn text into plain numbers, Meminfo in bytes and Vmstat in pages. physical and
 * swap then compute the used amounts and percentages from those numbers, with no reading of files.
 * read_physical and read_swap chain these steps for a Source and return the first error met.
 */
#include "lib/os/memory.hpp"

#include <vector>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"

namespace lib::memory {

namespace {

// Both parts are views into the text being parsed and are valid as long as that text is.
struct Line {
    std::string_view key;
    std::string_view rest;
};

// "Key:  value" split at the colon; a line without one has an empty key.
Line split_key(std::string_view line) {
    // The empty key returned for a line without a colon matches none of the names in
    // parse_meminfo, so such a line is skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return {line.substr(0, colon), line.substr(colon + 1)};
}

double share(std::uint64_t part, std::uint64_t whole) {
    return lib::base::round1(lib::base::percent(static_cast<double>(part), static_cast<double>(whole)));
}

}  // namespace

Result<Meminfo> parse_meminfo(std::string_view text) {
    Meminfo info;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        const auto [key, rest] = split_key(line);
        // A known key sets one of these two pointers, and the shared code below stores through it.
        // MemAvailable has its own, since physical must tell a missing line from a value of 0.
        std::uint64_t* field = nullptr;
        std::optional<std::uint64_t>* optional_field = nullptr;
        if (key == "MemTotal") field = &info.total;
        else if (key == "MemFree") field = &info.free;
        else if (key == "MemAvailable") optional_field = &info.available;
        else if (key == "Buffers") field = &info.buffers;
        else if (key == "Cached") field = &info.cached;
        else if (key == "SReclaimable") field = &info.reclaimable;
        else if (key == "Shmem") field = &info.shared;
        else if (key == "SwapTotal") field = &info.swap_total;
        else if (key == "SwapFree") field = &info.swap_free;
        else continue;
        procfs::split_words(rest, words, 3);
        // The value must be exactly a number and "kB". Asking for three words lets a surplus one
        // show up, so "5 kB x" is refused rather than cut short.
        const auto kib = words.size() == 2 && words[1] == "kB" ? procfs::to_u64(words[0]) : std::nullopt;
        // A value above UINT64_MAX / 1024 would wrap when multiplied by 1024, so it is an error as
        // well. 2048 kB becomes 2097152 bytes.
        if (!kib || *kib > UINT64_MAX / 1024)
            return fail(fmt::format("Cannot read the line \"{}\" of /proc/meminfo: no number of kB", line));
        if (field) *field = *kib * 1024;
        else *optional_field = *kib * 1024;
    }
    return ok(info);
}

Result<Vmstat> parse_vmstat(std::string_view text) {
    Vmstat vmstat;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        procfs::split_words(line, words, 3);
        // This test lets two names through, so the choice of field at the end of the loop can
        // treat whatever is not "pswpin" as "pswpout".
        if (words.empty() || (words[0] != "pswpin" && words[0] != "pswpout")) continue;
        const auto pages = words.size() == 2 ? procfs::to_u64(words[1]) : std::nullopt;
        if (!pages)
            return fail(fmt::format("Cannot read the line \"{}\" of /proc/vmstat: no number of pages", line));
        (words[0] == "pswpin" ? vmstat.swapped_in_pages : vmstat.swapped_out_pages) = *pages;
    }
    return ok(vmstat);
}

Physical physical(const Meminfo& info) {
    Physical p;
    p.total = info.total;
    p.free = info.free;
    p.shared = info.shared;
    p.buffers = info.buffers;
    // Reclaimable slab is added to the page cache, and the sums below use this combined figure.
    p.cached = info.cached + info.reclaimable;
    p.available = info.available ? *info.available : p.free + p.buffers + p.cached;
    // Despite its name this holds the memory that does not count as used: free, buffers and cache.
    const std::uint64_t in_use = p.free + p.buffers + p.cached;
    // With total 1000, free 200, buffers 50 and cached 250, used is 500. Should the three exceed
    // the total, used falls back to total - free, and to 0 if free alone exceeds it, so the
    // unsigned subtraction never wraps.
    p.used = in_use <= p.total ? p.total - in_use : (p.free <= p.total ? p.total - p.free : 0);
    // The percentage rests on available, not on used, so the two can disagree: with total 1000 and
    // available 600 it is 40.0 even where used is 500.
    p.percent = share(p.available <= p.total ? p.total - p.available : 0, p.total);
    return p;
}

Swap swap(const Meminfo& info, const Vmstat& vmstat) {
    Swap s;
    s.total = info.swap_total;
    s.free = info.swap_free;
    // Free swap above the total gives 0 used, not a wrapped unsigned value.
    s.used = s.free <= s.total ? s.total - s.free : 0;
    s.percent = share(s.used, s.total);
    // The swap counters are in pages, so they are multiplied by the page size: 3 pages of 4096
    // bytes are 12288 bytes.
    const auto page = static_cast<std::uint64_t>(procfs::page_size());
    s.swapped_in_bytes = vmstat.swapped_in_pages * page;
    s.swapped_out_bytes = vmstat.swapped_out_pages * page;
    return s;
}

Result<Physical> read_physical(procfs::Source& source) {
    auto text = source.read("/proc/meminfo", procfs::Pieces::One);
    if (!text.ok) return fail(std::move(text.error));
    auto info = parse_meminfo(text.value);
    if (!info.ok) return fail(std::move(info.error));
    return ok(physical(info.value));
}

Result<Swap> read_swap(procfs::Source& source) {
    auto text = source.read("/proc/meminfo", procfs::Pieces::One);
    if (!text.ok) return fail(std::move(text.error));
    auto info = parse_meminfo(text.value);
    if (!info.ok) return fail(std::move(info.error));
    // The text of the first file may be overwritten here, because info holds numbers and no views
    // into it. A failure on this second file fails the whole call, although the swap sizes are
    // already known.
    text = source.read("/proc/vmstat");
    if (!text.ok) return fail(std::move(text.error));
    auto vmstat = parse_vmstat(text.value);
    if (!vmstat.ok) return fail(std::move(vmstat.error));
    return ok(swap(info.value, vmstat.value));
}

}  // namespace lib::memory
