/*
 * Opens, reads and lists files below a chosen root directory, and splits the text that comes back
 * into lines, words and numbers. Reads go through open(), which tries a cached /proc descriptor
 * first, and try_read(), which fills the one buffer the object owns; read() turns its errno into a
 * message. A new read overwrites the text a former one handed out. The cached descriptor belongs
 * to the current root and is dropped when next_sample() moves on.
 */
#include "lib/os/procfs.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace lib::procfs {

namespace {

constexpr std::size_t FIRST_CAPACITY = 8192;

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

}  // namespace

Source::Source() : roots_{""} {}

// An empty list becomes one empty root, the live system, because root() and wait() index the
// vector without a check.
Source::Source(std::vector<std::string> roots) : roots_(std::move(roots)) {
    if (roots_.empty()) roots_.emplace_back();
}

Source Source::system() {
    const char* value = std::getenv(TEST_ROOT_VARIABLE);
    if (value == nullptr || *value == '\0') return Source();
    std::vector<std::string> roots;
    std::string_view rest = value;
    // With "/a:/b" the first turn stores "/a" and leaves "/b"; the second finds no colon, so
    // substr takes the whole rest and the loop ends.
    while (true) {
        const auto colon = rest.find(':');
        roots.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return Source(std::move(roots));
}

// The descriptor is swapped for -1 so that the moved-from object's destructor does not close it.
// Views from earlier reads stay valid, as the heap buffer changes owner without being copied.
Source::Source(Source&& other) noexcept
    : roots_(std::move(other.roots_)),
      current_(other.current_),
      path_(std::move(other.path_)),
      proc_fd_(std::exchange(other.proc_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        if (proc_fd_ >= 0) ::close(proc_fd_);
        roots_ = std::move(other.roots_);
        current_ = other.current_;
        path_ = std::move(other.path_);
        proc_fd_ = std::exchange(other.proc_fd_, -1);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Source::~Source() {
    if (proc_fd_ >= 0) ::close(proc_fd_);
}

void Source::next_sample() {
    if (current_ + 1 < roots_.size()) {
        ++current_;
        // The descriptor points into the old tree; kept open, it would make later /proc reads
        // return the former sample. Back at -1, the next open() tries again, even after an earlier
        // failure.
        if (proc_fd_ >= 0) ::close(proc_fd_);
        proc_fd_ = -1;
    }
}

void Source::wait(std::chrono::milliseconds interval, std::string_view what, Sleep sleep) const {
    if (!roots_[0].empty()) return;
    sleep(std::chrono::duration<double>(interval).count(), what);
}

const char* Source::full_path(std::string_view path) {
    path_.assign(root());
    path_.append(path);
    return path_.c_str();
}

int Source::open(std::string_view path, int flags) {
    constexpr std::string_view proc = "/proc/";
    if (path.substr(0, proc.size()) == proc) {
        // -1 means not tried yet and -2 tried in vain, so a failed open is not repeated per file;
        // such reads fall through to the full path below.
        if (proc_fd_ == -1) {
            proc_fd_ = ::open(full_path("/proc"), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (proc_fd_ == -1) proc_fd_ = -2;
        }
        if (proc_fd_ >= 0) {
            // "/proc/42/stat" becomes "42/stat", relative to the descriptor. path_ then lacks the
            // root, so error messages have to build the full path again.
            path_.assign(path.substr(proc.size()));
            return ::openat(proc_fd_, path_.c_str(), flags | O_CLOEXEC);
        }
    }
    return ::open(full_path(path), flags | O_CLOEXEC);
}

int Source::try_read(std::string_view path, std::string_view* content, Pieces pieces) {
    const int fd = open(path, O_RDONLY);
    if (fd == -1) return errno;
    if (!buffer_) {
        buffer_ = std::make_unique<char[]>(FIRST_CAPACITY);
        capacity_ = FIRST_CAPACITY;
    }
    std::size_t size = 0;
    while (true) {
        // A full buffer must grow before the read: with no room left, read() would return 0 and
        // pass for the end of the file. A 20000-byte file takes it from 8192 to 16384 to 32768.
        if (size == capacity_) {
            auto bigger = std::make_unique<char[]>(capacity_ * 2);
            std::memcpy(bigger.get(), buffer_.get(), size);
            buffer_ = std::move(bigger);
            capacity_ *= 2;
        }
        const std::size_t room = capacity_ - size;
        const ssize_t n = ::read(fd, buffer_.get() + size, room);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the reason is saved first.
            const int error = errno;
            ::close(fd);
            return error;
        }
        size += static_cast<std::size_t>(n);
        if (pieces == Pieces::One && static_cast<std::size_t>(n) < room) break;
    }
    ::close(fd);
    *content = std::string_view(buffer_.get(), size);
    return 0;
}

Result<std::string_view> Source::read(std::string_view path, Pieces pieces) {
    std::string_view content;
    if (const int error = try_read(path, &content, pieces); error != 0)
        return fail(fmt::format("Cannot read {}: {}", txt::printable_whole(full_path(path)), std::strerror(error)));
    return ok(content);
}

Result<std::vector<int>> Source::pids() {
    DIR* dir = ::opendir(full_path("/proc"));
    if (dir == nullptr)
        return fail(fmt::format("Cannot read {}: {}", txt::printable_whole(path_), std::strerror(errno)));
    std::vector<int> found;
    found.reserve(512);
    while (const dirent* entry = ::readdir(dir)) {
        if (!all_digits(entry->d_name)) continue;
        int pid = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        // Digits too large for an int make from_chars report an error, and the entry is skipped.
        if (std::from_chars(entry->d_name, end, pid).ec == std::errc{}) found.push_back(pid);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return ok(std::move(found));
}

long long Source::count_entries(std::string_view path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd == -1) return -errno;
    DIR* dir = ::fdopendir(fd);
    // Until fdopendir() succeeds the descriptor still has to be closed here; afterwards closedir()
    // closes it.
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    long long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

Result<std::vector<std::string>> Source::entries(std::string_view path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    DIR* dir = fd == -1 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        if (fd != -1) ::close(fd);
        return fail(fmt::format("Cannot read {}: {}", txt::printable_whole(full_path(path)), std::strerror(error)));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    return ok(std::move(names));
}

// The kernel writes no '+'; a number that has one is not its own.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
    if (digits.starts_with('+')) return std::nullopt;
    return base::to_integer<std::uint64_t>(digits);
}

std::optional<std::int64_t> to_i64(std::string_view digits) {
    if (digits.starts_with('+')) return std::nullopt;
    return base::to_integer<std::int64_t>(digits);
}

// For "a\nb" it returns "a" and leaves "b". A blank line and the end of the text both return an
// empty view, so a loop has to test `text` before the call, not the result.
std::string_view next_line(std::string_view& text) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

// The words are views into `line` and live no longer than its text. The vector is cleared, not
// replaced, so a caller can reuse its storage from line to line.
void split_words(std::string_view line, std::vector<std::string_view>& words, std::size_t max) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size() && words.size() < max) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words.push_back(line.substr(start, i - start));
    }
}

long clock_ticks() {
    // Asked once and kept; sysconf() gives -1 on failure, in which case 100 is used.
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

long page_size() {
    static const long size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? s : 4096;
    }();
    return size;
}

}  // namespace lib::procfs
