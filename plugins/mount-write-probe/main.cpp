// mount-write-probe: proves that a file can be created, written, read and
// removed in the given directories (useful on network file systems).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Creates, writes, reads and deletes a temporary file in each given directory (the temporary "
    "directory always first) to prove that the file systems work.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_SEVERITY = "warn";

// 37 bytes.
constexpr std::string_view PROBE = "mount-write-probe: checking a write.\n";
static_assert(PROBE.size() == 37);

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    // Starts out holding the temporary directory, and --path appends to it. That is why this
    // directory is tested and listed first, even when no path is given.
    std::vector<std::string> PATH{lib::disk::get_tmpdir()};
    std::string SEVERITY = DEFAULT_SEVERITY;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.append({"--path"}, &o.PATH,
                  "Set the path of a directory to test. Can be specified multiple times. "
                  "The temporary directory is always tested first.");
    lib::severity::add_option(parser, o.SEVERITY,
                              fmt::format("Severity for alerting. Default: {}", DEFAULT_SEVERITY));
    parser.parse(argc, argv);
    return o;
}

// The file, gone from the directory from the start where the file system can
// make such files, else named for a moment and removed at once.
int open_unnamed(const std::string& dir) {
    // O_TMPFILE takes the directory and creates a file without a name in it, so nothing has to be
    // removed, even if the process dies. It is opened for reading too, as probe() reads from the
    // same descriptor.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only these two errors mean that unnamed files are not supported here, by the file system or
    // by the kernel. Any other, such as a missing directory or a read-only mount, is the result of
    // the probe and goes back in errno.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    // mkostemp() writes the chosen name over the six X, so the string has to be modifiable, and
    // unlink() then finds the real name in it.
    std::string name = dir + "/.mount-write-probe-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
        // close() may overwrite errno, but the caller has to report why the removal failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The operating system's error text of the first step that fails.
std::optional<std::string> probe(const std::string& dir) {
    const int fd = open_unnamed(dir);
    if (fd < 0) return std::strerror(errno);
    // A short write sets no errno, and a fallback in open_unnamed() can leave an old value behind.
    // Only from zero can the code below tell "Short write" from an error of the system.
    errno = 0;
    char back[PROBE.size()];
    std::optional<std::string> error;
    // The chain stops at the first step that fails, so errno belongs to that step. The lseek() is
    // needed because the write leaves the position at 37, the end of the file, where a read would
    // get nothing.
    if (::write(fd, PROBE.data(), PROBE.size()) != static_cast<ssize_t>(PROBE.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0 || ::read(fd, back, sizeof back) < 0)
        error = errno ? std::strerror(errno) : "Short write";
    // Closed in every case, so no descriptor leaks. Network file systems may report a failed write
    // only at this point, but an earlier error is kept.
    if (::close(fd) != 0 && !error) error = std::strerror(errno);
    return error;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    int state = lib::base::STATE_OK;
    std::string errors;
    // A failure does not end the loop: every directory is tried, and all the failing ones are
    // named in one message.
    for (const auto& dir : args.PATH) {
        if (auto error = probe(dir)) {
            errors += fmt::format("`{}` ({}), ", lib::txt::printable(dir), *error);
            state = lib::severity::state(args.SEVERITY);
        }
    }
    // Each entry ends in ", ", and the last two characters are cut off. The subtraction cannot
    // wrap, as this branch needs at least one entry.
    std::string msg = errors.empty() ? "Everything is ok. "
                                     : fmt::format("Error creating/writing/reading/deleting file in {}. ",
                                                   errors.substr(0, errors.size() - 2));
    std::vector<std::string> tested;
    for (const auto& dir : args.PATH) tested.push_back(lib::txt::printable(dir));
    msg += fmt::format("Tested: {}", fmt::join(tested, ", "));
    lib::base::oao(msg, state, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
