/*
 * Finds the mounted file systems that are backed by devices and turns statvfs results into byte
 * and inode figures. physical reads the known file-system kinds first and the mount table second,
 * then keeps the mounts whose kind is in the first list. The parsers work on plain text and hold
 * no state, so they can be run without a host. Failures travel back as a Result with a full
 * message, and physical hands on the message of whichever step failed first.
 */
#include "lib/os/mounts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::mounts {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, line breaks and backslashes in the fields
// of the mount table as "\" and three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must be there, otherwise the backslash is copied as it stands. For
        // "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank; i then skips the digits, and the
        // loop's own step passes the backslash.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

Result<std::vector<Mount>> parse_mounts(std::string_view text) {
    std::vector<Mount> found;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        // Four words are enough: the two numbers that end a usual line are never looked at.
        procfs::split_words(line, words, 4);
        if (words.empty()) continue;
        if (words.size() < 4)
            return fail(fmt::format(
                "Cannot read the line \"{}\" of /proc/self/mounts: fewer than four fields", line));
        // Decoding comes after splitting, so a blank written as "\040" stays inside its field
        // instead of starting a new one.
        found.push_back({unescape(words[0]), unescape(words[1]), unescape(words[2]),
                         unescape(words[3])});
    }
    return ok(std::move(found));
}

std::vector<std::string> parse_filesystems(std::string_view text) {
    std::vector<std::string> types;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        procfs::split_words(procfs::next_line(text), words, 3);
        // A kind that needs a device stands alone on its line. Allowing up to three words lets a
        // longer line be told from a two-word one, so it is not taken for "nodev zfs".
        if (words.size() == 1 || (words.size() == 2 && words[0] == "nodev" && words[1] == "zfs"))
            types.emplace_back(words.back());
    }
    return types;
}

Result<std::vector<Mount>> physical(procfs::Source& source) {
    auto text = source.read("/proc/filesystems");
    if (!text.ok) return fail(std::move(text.error));
    const std::vector<std::string> types = parse_filesystems(text.value);
    // The kinds are already copied into strings of their own, so text can be reused for the second
    // file.
    text = source.read("/proc/self/mounts");
    if (!text.ok) return fail(std::move(text.error));
    auto mounts = parse_mounts(text.value);
    if (!mounts.ok) return mounts;
    std::erase_if(mounts.value, [&](const Mount& m) {
        return m.device.empty() || m.device == "none" ||
               std::find(types.begin(), types.end(), m.type) == types.end();
    });
    return mounts;
}

Usage usage(const struct statvfs& st) {
    Usage u;
    const std::uint64_t fragment = st.f_frsize;
    u.total = static_cast<std::uint64_t>(st.f_blocks) * fragment;
    // The counts are unsigned, so a free count above the total would wrap to a huge number; it
    // gives 0 instead.
    u.used = st.f_blocks >= st.f_bfree ? static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * fragment : 0;
    u.free = static_cast<std::uint64_t>(st.f_bavail) * fragment;
    // Blocks reserved for root are in neither term, so the figure reaches 100 as soon as
    // unprivileged users have nothing left, even if root could still write.
    const double whole = static_cast<double>(u.used) + static_cast<double>(u.free);
    u.percent = lib::base::round1(lib::base::percent(static_cast<double>(u.used), whole));
    return u;
}

Result<Usage> usage(procfs::Source& source, std::string_view mountpoint) {
    // The two parts are joined without a separator, so the mount point has to bring its own
    // leading "/".
    const std::string path = source.root() + std::string(mountpoint);
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return fail(fmt::format("Cannot read the usage of {}: {}", txt::printable_whole(path), std::strerror(errno)));
    return ok(usage(st));
}

// The path is used as given, with no Source root put before it. A file system that keeps no inode
// count reports a total of 0, so a caller must check before dividing by it.
Result<Inodes> inodes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return fail(fmt::format("Cannot read the file-system statistics of {}: {}", txt::printable_whole(path),
                                std::strerror(errno)));
    return ok(Inodes{static_cast<std::uint64_t>(st.f_files), static_cast<std::uint64_t>(st.f_ffree)});
}

}  // namespace lib::mounts
