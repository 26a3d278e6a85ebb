// The way in to the kernel's statistics under /proc and /sys. Every plugin
// that measures the local host reads through a Source: it knows the root the
// files lie under and owns one buffer that each read fills anew, so a run
// that reads hundreds of small files allocates once. Files under /proc are
// opened relative to one open /proc directory, which spares the kernel a
// path lookup per file on walks over every process. The modules beside this
// one (cpu, process, ...) parse what it reads with pure functions over the
// text, and new kinds of statistics are added the same way: a parser in a
// module of their own, reading through the Source.
//
// For tests only: the environment variable QMP_TEST_ROOT names fixture trees
// that stand for "/", as "<root>[:<root>...]". The first tree serves the
// first sample, next_sample() moves to the next one (the last one serves
// every later sample), and wait() returns at once, so a measurement over an
// interval reads two fixed samples without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::procfs {

inline constexpr const char* TEST_ROOT_VARIABLE = "QMP_TEST_ROOT";

// How the kernel hands out a file. Most of its files come in pieces (a
// page of records per read, say), so only an empty read ends them; a file
// of a single record (a process's stat, status or io file, /proc/meminfo, a
// setting under /proc/sys) comes whole, so a read that gives less than was
// asked for ends it, which spares a second read per file on walks over every
// process. Regular files in fixture trees come whole too.
enum class Pieces { Many, One };

class Source {
public:
    // The live system: files are read at their own paths.
    Source();
    // Fixture trees standing for "/", one per sample (see above).
    explicit Source(std::vector<std::string> roots);
    // The live system, or the trees QMP_TEST_ROOT names when it is set.
    [[nodiscard]] static Source system();

    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();

    // The tree the reads use now; empty for the live system.
    [[nodiscard]] const std::string& root() const { return roots_[current_]; }
    // Later reads use the next tree; on the live system nothing changes.
    void next_sample();
    // Waits for the interval on the live system through `sleep` (the run's
    // lib::deadline::sleep, which ends the run naming `what` should the
    // interval reach past its deadline); returns at once under fixture trees.
    using Sleep = void (*)(double seconds, std::string_view what);
    void wait(std::chrono::milliseconds interval, std::string_view what, Sleep sleep) const;

    // The whole file at `path` (such as "/proc/stat") under the root. The
    // view points into the buffer and stays valid until the next read.
    // Fails with "Cannot read <file>: <reason>".
    [[nodiscard]] Result<std::string_view> read(std::string_view path, Pieces pieces = Pieces::Many);
    // The same, for callers to whom some failures are expected (a process
    // that ended, a file they may not read): the errno of the failure, 0 on
    // success with the content in *content.
    [[nodiscard]] int try_read(std::string_view path, std::string_view* content,
                               Pieces pieces = Pieces::Many);

    // The process ids under /proc in ascending order (the order the kernel
    // lists them in; fixture trees come in the file system's own order).
    // Fails with "Cannot read <dir>: <reason>".
    [[nodiscard]] Result<std::vector<int>> pids();
    // The number of entries of a directory such as "/proc/<pid>/fd" ("." and
    // ".." not counted); the errno of a failure is given as a negative number.
    [[nodiscard]] long long count_entries(std::string_view path);
    // The names of a directory's entries in the order the file system lists
    // them ("." and ".." left out). Fails with "Cannot read <dir>: <reason>".
    [[nodiscard]] Result<std::vector<std::string>> entries(std::string_view path);

private:
    const char* full_path(std::string_view path);
    // A descriptor of `path` opened with `flags`, or -1 with errno set.
    int open(std::string_view path, int flags);

    std::vector<std::string> roots_;
    std::size_t current_ = 0;
    std::string path_;
    // The /proc directory under the current root, opened on first use; -2
    // when it could not be opened.
    int proc_fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// Numbers as the kernel writes them: unsigned decimal digits and nothing
// else; none for anything else (empty text, a sign, a fraction, overflow).
[[nodiscard]] std::optional<std::uint64_t> to_u64(std::string_view digits);
[[nodiscard]] std::optional<std::int64_t> to_i64(std::string_view digits);

// The text up to the next line break, which is taken off the front of
// `text` with it (the whole rest when there is none).
[[nodiscard]] std::string_view next_line(std::string_view& text);

// The words of a line separated by blanks and tabs, at most `max` of them
// (the rest of the line is ignored).
void split_words(std::string_view line, std::vector<std::string_view>& words,
                 std::size_t max = SIZE_MAX);

// The kernel's clock ticks per second (the unit of processor times) and the
// page size in bytes.
[[nodiscard]] long clock_ticks();
[[nodiscard]] long page_size();

}  // namespace lib::procfs
