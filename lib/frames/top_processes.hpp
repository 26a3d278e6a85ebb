// The top-processes listing that the processor, memory, swap, file-handle
// and disk-I/O plugins append to their message: per process name one or two
// figures added up over all processes of that name, the names sorted by the
// sum, largest first, and the first N shown under a header line:
//
//   "\nTop 5 processes using the most cpu time:\n1. mysqld: 2h 5m\n2. ...\n"
//
// Names with equal sums keep the order in which the walk met them first.
// Which processes a plugin counts and when it leaves the listing out stay
// with the plugin; the listings of the family members are defined here.
//
// The members that judge one percentage against two thresholds share their
// options (parse_args) and walk the processes through walk_top.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/cli/argparse.hpp"
#include "lib/core/result.hpp"
#include "lib/os/process.hpp"
#include "lib/os/procfs.hpp"

namespace lib::top_processes {

inline constexpr const char* VERSION = "2024033101";

// The figures of one process, or their sums over a name.
struct Figures {
    double first = 0;
    double second = 0;
};

// Figures added up per process name, names in the order first met.
class Sums {
public:
    void add(std::string_view name, Figures figures);
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] const std::vector<std::pair<std::string, Figures>>& entries() const {
        return entries_;
    }

private:
    std::vector<std::pair<std::string, Figures>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// How a member of the family shows its listing.
struct Listing {
    // The header after "Top <N> ".
    std::string_view header;
    // The value the names are sorted by, largest first.
    double (*key)(const Figures&);
    // The text of an entry after "<rank>. <name>: ".
    std::string (*format)(const Figures&);
};

// User plus system processor seconds (first): "2h 5m", empty for 0 seconds.
extern const Listing CPU_TIME;
// Share of physical memory in percent (first) and resident bytes (second),
// sorted by the share: "1.2GiB (15.3%)".
extern const Listing MEMORY;
// Swap bytes (first): "12.0MiB".
extern const Listing SWAP;
// Open file descriptors (first): "120 FD".
extern const Listing FILE_DESCRIPTORS;
// Bytes read (first) and written (second), sorted by their sum:
// "1.0GiB/2.0MiB (r/w)".
extern const Listing IO;

// A line break, "Top <n> <header>" and a line break, then the first n names
// as "<rank>. <name>: <figures>" lines, each ending with a line break (the
// name as lib::txt::printable() shows it: any process may name itself). An
// n of 0 (or less) gives the header alone.
[[nodiscard]] std::string top(const Sums& sums, long long n, const Listing& listing);

// The listing over all processes of the source, walked with `fields`:
// `figures` gives a process's figures, or none to leave it out. With n of 0
// or less there is no walk. Fails as the walk does.
[[nodiscard]] Result<std::string> walk_top(
    procfs::Source& source, long long n, unsigned fields, const Listing& listing,
    const std::function<std::optional<Figures>(const process::Process&)>& figures);

// The options of a member that judges one percentage: --always-ok,
// -c/--critical and -w/--warning in percent, --top.
struct Options {
    bool ALWAYS_OK = false;
    long long CRIT = 0;
    long long TOP = 5;
    long long WARN = 0;
};
// The whole parser of such a member: `defaults` are the options' defaults,
// `what` names the percentage in the help texts ("memory usage"), `listed`
// the processes listed ("use the most memory").
[[nodiscard]] Options parse_args(int argc, char** argv, const char* description, const char* version,
                                 Options defaults, std::string_view what, std::string_view listed);

}  // namespace lib::top_processes
