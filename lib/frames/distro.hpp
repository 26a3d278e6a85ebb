// Which operating system and, on Linux, which distribution the host runs,
// and the family of distributions it belongs to (RedHat, Debian, Suse, ...).
// The answer comes from the system name and, on Linux, from the first of a
// fixed list of release files that decides; only files are read, no command
// is run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::distro {

struct DistributionFacts {
    // The distribution's name on Linux ("OtherLinux" when no file decides),
    // else the system name.
    std::string distribution;
    // "NA" on Linux; elsewhere the kernel's release and version text.
    std::string distribution_release;
    std::string distribution_version;
    std::optional<std::string> distribution_major_version;  // "NA", Linux only
    // The release file that decided and the name of its probe.
    std::optional<std::string> distribution_file_path;
    std::optional<std::string> distribution_file_variety;
    // True when the file was read (none for the probes that decide on the
    // file's existence alone).
    std::optional<bool> distribution_file_parsed;
    // The search text that was found, for the probes that have one.
    std::optional<std::string> distribution_file_search_string;
    // The family of the distribution, or the name itself when it has none.
    std::string os_family;
    bool operator==(const DistributionFacts&) const = default;
};

// The facts of this host. Throws std::runtime_error when a release file
// that must name the distribution holds only white space.
[[nodiscard]] DistributionFacts get_distribution_facts();

// The family of a distribution or system name (exact match, with case);
// the name itself when it has none.
[[nodiscard]] std::string os_family(std::string_view distribution);

namespace detail {
// What uname reports of the system.
struct System {
    std::string name;     // "Linux", "Darwin", "FreeBSD", ...
    std::string release;  // kernel release
    std::string version;  // kernel version text
};
// The facts for a system whose release files lie under `root` ("" for "/").
[[nodiscard]] DistributionFacts facts(const System& system, const std::string& root);
}  // namespace detail

}  // namespace lib::distro
