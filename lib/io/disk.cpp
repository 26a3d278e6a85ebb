/*
 * Reads, writes and searches whole files through POSIX calls, and picks a directory for temporary
 * files. Reading funnels through read_bytes, which bounds the size and accepts regular files only;
 * read_file folds newlines and adds the file name to errors, and grep_file and read_env work on
 * its text. I/O failures come back as a failed Result, while a bad or unmatched pattern and an
 * empty delimiter throw. The only state kept between calls is the temporary directory, chosen
 * once.
 */
#include "lib/io/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/txt.hpp"

namespace lib::disk {

namespace {

// System calls stop at the first NUL of c_str(), so a name holding one would reach a different
// file than the caller gave.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "\r\n" and a lone "\r" become "\n".
void universal_newlines(std::string& text) {
    size_t pos = text.find('\r');
    if (pos == std::string::npos) return;
    // Compacts in place: out never passes in, so no unread character is overwritten. "a\r\nb\rc"
    // shrinks from 6 to 5 characters, "a\nb\nc".
    size_t out = pos;
    for (size_t in = pos; in < text.size(); ++in) {
        if (text[in] == '\r') {
            text[out++] = '\n';
            if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
}

// The first group of the first match of pattern in subject ("" when the
// expression has no group or it took no part); nullopt when it does not
// match. Throws for an invalid pattern.
std::optional<std::string> first_group(std::string_view pattern, std::string_view subject) {
    auto re = txt::compile_regex(pattern);
    if (!re.ok) throw std::invalid_argument(re.error);
    auto match = re.value.search(subject);
    if (!match) return std::nullopt;
    try {
        return match->str(1);
    } catch (const std::out_of_range&) {
        return std::string{};
    }
}

// An absolute path in its normal form: no ".", "..", repeated or
// trailing "/".
std::string normpath(std::string_view path) {
    // Works on the text alone, without resolving symbolic links. "/a/./b//../c/" pushes a and b,
    // drops b at "..", pushes c and gives "/a/c"; a ".." at the root is ignored.
    std::vector<std::string_view> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// An empty result means the directory could not be determined; find_tmpdir relies on that.
std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string{};
}

// A directory in which this process can create a file.
bool usable_dir(const std::string& dir) {
    struct stat st;
    // Creating an entry needs both write and search permission. AT_EACCESS tests the effective
    // IDs, which are the ones file creation is judged by.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

// Returns the bytes unchanged; errors carry just the reason, without the file name.
Result<std::string> read_bytes(const std::string& filename, std::size_t max_bytes) {
    if (has_nul(filename)) return fail(std::string(std::strerror(EINVAL)));
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int fd;
    do fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    // The description is built before close runs, so close cannot disturb the errno it came from.
    auto failed = [fd](std::string description) {
        close(fd);
        return fail(std::move(description));
    };
    struct stat st;
    // Checking the open descriptor rather than the name ensures that the file examined is the one
    // read.
    if (fstat(fd, &st) != 0) return failed(std::strerror(errno));
    // Must precede the regular-file test, which would also reject a directory but with a vaguer
    // message.
    if (S_ISDIR(st.st_mode)) return failed(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return failed("Not a regular file");
    // One byte more than the bound tells a file at the bound from a larger one.
    const std::size_t limit = max_bytes + 1;
    std::size_t size = 4096;
    // The spare byte lets the read that finds the end run without growing the buffer: a 100-byte
    // file gets 101. A reported size of 0 keeps the 4096 start, as files in /proc report 0 yet
    // have content.
    if (st.st_size > 0) size = std::min(static_cast<std::size_t>(st.st_size) + 1, limit);
    std::string content(std::min(size, limit), '\0');
    size_t length = 0;
    while (length < limit) {
        // Here length is below limit, so the buffer really grows and read is never asked for 0
        // bytes, which would look like end of file.
        if (length == content.size()) content.resize(std::min(content.size() * 2, limit));
        ssize_t r = read(fd, content.data() + length, content.size() - length);
        if (r < 0) {
            if (errno == EINTR) continue;
            return failed(std::strerror(errno));
        }
        if (r == 0) break;
        length += static_cast<size_t>(r);
    }
    close(fd);
    // With max_bytes 10 the loop stops at 11: a 10-byte file passes, and a longer one reaches
    // length 11 and is refused.
    if (length > max_bytes) {
        const std::string bound = max_bytes == MAX_READ_BYTES ? MAX_READ_TEXT : fmt::format("{} bytes", max_bytes);
        return fail("File larger than " + bound);
    }
    content.resize(length);
    return ok(std::move(content));
}

Result<std::string> read_file(const std::string& filename) {
    if (has_nul(filename)) return fail("Unknown error opening or reading " + txt::printable_whole(filename));
    auto content = read_bytes(filename);
    if (!content.ok)
        return fail(fmt::format("I/O error \"{}\" while opening or reading {}", content.error,
                                txt::printable_whole(filename)));
    universal_newlines(content.value);
    return content;
}

// O_TRUNC empties an existing file at open, so a later failure leaves it partly written;
// replace_file keeps the old content in that case. Empty content still creates or truncates the
// file.
Result<Done> write_file(const std::string& filename, std::string_view content, bool append) {
    if (has_nul(filename))
        return fail(
            fmt::format("Unknown error writing {}, or content is not a string", txt::printable_whole(filename)));
    auto io_error = [&](int err) {
        return fail(
            fmt::format("I/O error \"{}\" while writing {}", std::strerror(err), txt::printable_whole(filename)));
    };
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd;
    do fd = open(filename.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_error(errno);
    while (!content.empty()) {
        ssize_t w = write(fd, content.data(), content.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            close(fd);
            return io_error(err);
        }
        // write may accept only part of the data; the loop continues with the rest.
        content.remove_prefix(static_cast<size_t>(w));
    }
    // Some file systems report a delayed write error only at close.
    if (close(fd) != 0 && errno != EINTR) return io_error(errno);
    return ok();
}

// Fills a temporary file and renames it over the target, so readers see either the old content or
// the new. If filename is a symbolic link, the link itself is replaced.
Result<Done> replace_file(const std::string& filename, std::string_view content) {
    if (has_nul(filename))
        return fail(
            fmt::format("Unknown error writing {}, or content is not a string", txt::printable_whole(filename)));
    auto io_error = [&](int err) {
        return fail(
            fmt::format("I/O error \"{}\" while writing {}", std::strerror(err), txt::printable_whole(filename)));
    };
    // Placed beside the target because rename cannot cross file systems. mkostemp overwrites the
    // X's, so this string then holds the real name.
    std::string temporary = filename + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    auto give_up = [&](int err) {
        close(fd);
        unlink(temporary.c_str());
        return io_error(err);
    };
    while (!content.empty()) {
        ssize_t w = write(fd, content.data(), content.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        content.remove_prefix(static_cast<size_t>(w));
    }
    // Closing before the rename lets a late write error still stop the replacement.
    if (close(fd) != 0 && errno != EINTR) {
        int err = errno;
        unlink(temporary.c_str());
        return io_error(err);
    }
    if (rename(temporary.c_str(), filename.c_str()) != 0) {
        int err = errno;
        unlink(temporary.c_str());
        return io_error(err);
    }
    return ok();
}

// The pattern sees text with "\n" line ends only. An unreadable file gives a failed Result, but a
// pattern that does not match throws.
Result<std::string> grep_file(const std::string& filename, std::string_view regex) {
    auto content = read_file(filename);
    if (!content.ok) return fail(std::move(content.error));
    auto group = first_group(regex, content.value);
    if (!group) throw std::runtime_error(
            fmt::format("\"{}\" does not match in {}", txt::printable_whole(regex), txt::printable_whole(filename)));
    return ok(std::move(*group));
}

Result<std::map<std::string, std::string>> read_env(const std::string& filename,
                                                    std::string_view delimiter) {
    if (delimiter.empty()) throw std::invalid_argument("read_env: empty delimiter");
    auto content = read_file(filename);
    if (!content.ok) return fail(std::move(content.error));
    std::map<std::string, std::string> vars;
    for (const std::string_view raw : txt::split(content.value, "\n")) {
        std::string_view line = txt::strip(raw);
        size_t at = line.find(delimiter);
        // The first delimiter splits the line, so "A=b=c" with "=" gives A the value "b=c".
        if (at == std::string_view::npos || line.starts_with('#')) continue;
        std::string name;
        std::string_view rest = line.substr(0, at);
        // Removes each "export " (7 characters) before the delimiter, not just a leading one.
        for (size_t pos; (pos = rest.find("export ")) != std::string_view::npos;) {
            name += rest.substr(0, pos);
            rest.remove_prefix(pos + 7);
        }
        name += rest;
        std::string value;
        // Quotes are dropped wherever they stand, while spaces next to the delimiter stay in the
        // name and value.
        for (char c : line.substr(at + delimiter.size()))
            if (c != '"' && c != '\'') value += c;
        // A repeated name keeps its last value.
        vars[std::move(name)] = std::move(value);
    }
    return ok(std::move(vars));
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be
// examined. Directories count as existing.
bool file_exists(const std::string& path, bool allow_empty) {
    struct stat st;
    if (has_nul(path) || stat(path.c_str(), &st) != 0) return false;
    return allow_empty || st.st_size != 0;
}

namespace detail {

// Environment settings come first, then the fixed directories, then the current one; the first
// usable candidate wins.
std::string find_tmpdir() {
    const std::string cwd = current_dir();
    std::vector<std::string> candidates;
    // Skipping empty values also makes candidate[0] below a real character.
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (const char* value = std::getenv(name); value && *value) candidates.emplace_back(value);
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
    if (!cwd.empty()) candidates.push_back(cwd);
    for (const auto& candidate : candidates) {
        // A relative candidate needs the current directory: "tmp" under "/srv" becomes "/srv/tmp".
        if (candidate[0] != '/' && cwd.empty()) continue;
        std::string dir = normpath(candidate[0] == '/' ? candidate : cwd + "/" + candidate);
        if (usable_dir(dir)) return dir;
    }
    // Last resort, returned even though it did not pass usable_dir.
    return "/tmp";
}

}  // namespace detail

// The search runs on the first call only; later changes to the environment or current directory
// have no effect.
const std::string& get_tmpdir() {
    static const std::string dir = detail::find_tmpdir();
    return dir;
}

}  // namespace lib::disk
