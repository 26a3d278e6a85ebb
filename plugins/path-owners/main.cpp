// path-owners: security-relevant files and directories belong to the
// expected owner and group. Paths missing on the host are passed over, so one
// list serves many kinds of hosts.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks that files and directories belong to the expected owner and group. A built-in list of "
    "paths is always checked; paths that do not exist are skipped.";

// The entries have the same form as the values of --filename, so main_ reads both in one loop. An
// entry for software that is not installed does no harm, as its path is skipped.
std::vector<std::string> default_files() {
    return {
        "root:root,/boot/grub/grub.conf",
        "root:root,/boot/grub2/grub.cfg",
        "root:root,/boot/grub2/grubenv",
        "root:root,/boot/grub2/user.cfg",
        "root:root,/etc/anacrontab",
        "root:root,/etc/at.allow",
        "root:root,/etc/cron.allow",
        "root:root,/etc/cron.d",
        "root:root,/etc/cron.daily",
        "root:root,/etc/cron.hourly",
        "root:root,/etc/cron.monthly",
        "root:root,/etc/cron.weekly",
        "root:root,/etc/crontab",
        "graylog:graylog,/etc/graylog/certs",
        "root:root,/etc/group",
        "root:root,/etc/group-",
        "root:root,/etc/hosts.allow",
        "root:root,/etc/hosts.deny",
        "root:root,/etc/issue",
        "root:root,/etc/issue.net",
        "lool:lool,/etc/loolwsd/loolwsd.xml",
        "root:root,/etc/motd",
        "root:named,/etc/named.conf",
        "root:root,/etc/passwd",
        "root:root,/etc/passwd-",
        "root:root,/etc/ssh/sshd_config",
        "vdsm:kvm,/home/ovirt",
        "root:root,/tmp",
        "icinga:icinga,/tmp/quorvane-monitoring-plugins-sqlite.db",
        "hnet:hnet,/var/hnet",
        "unbound:unbound,/var/lib/unbound/root.key",
        "ldap:ldap,/var/run/openldap",
    };
}

// Used both for an entry without a comma and for an owner and group that are not exactly two
// names.
constexpr const char* FORMAT_ERROR = "--filename parameter seems to be in the wrong format.";

struct Options {
    // Starting from the built-in list is what makes --filename add to it, as the parser appends to
    // this vector.
    std::vector<std::string> FILES = default_files();
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.append({"--filename"}, &o.FILES,
                  "Set the expected owner and group of a path, as \"owner:group,path\" "
                  "(\"root:root,/etc/passwd\"). Can be specified multiple times; added to the built-in list.");
    parser.parse(argc, argv);
    return o;
}

// Names as stat prints them, not numeric IDs.
struct Ownership {
    std::string owner;
    std::string group;
};

// Owner and group from the "Access: (...)  Uid: (...)   Gid: (...)" line of
// stat's output; none without such a line.
std::optional<Ownership> parse_stat(std::string_view out) {
    // Works on a line such as "Access: (0644/-rw-r--r--)  Uid: (    0/    root)   Gid: (    0/
    // root)" and gives root and root. stat also prints the access time on a line starting with
    // "Access: ", but without the bracket, so the prefix has to include it.
    for (auto line : lib::txt::split_lines(out)) {
        if (!line.starts_with("Access: (")) continue;
        const size_t uid = line.find("Uid: "), gid = line.find("Gid:");
        // Uid has to come before Gid, since the owner is cut out from between the two; with gid <
        // uid the length gid - uid would wrap around to a huge number.
        if (uid == std::string_view::npos || gid == std::string_view::npos || gid < uid) continue;
        std::string_view owner = line.substr(uid, gid - uid);
        // Drops "Uid: (    0/" and leaves "    root)   ". Without a slash, find gives npos, and
        // npos + 1 wraps to 0, so the text is kept whole.
        owner = owner.substr(std::min(owner.find('/') + 1, owner.size()));
        // Cuts at the closing bracket and drops the blanks behind it; without a bracket the text
        // stays as it is.
        owner = owner.substr(0, owner.rfind(')'));
        std::string_view group = line.substr(gid);
        // The same wrap to 0 applies if there is no slash. The group's piece runs to the end of
        // the line, so the last slash and the last bracket mark the name.
        group = group.substr(group.rfind('/') + 1);
        group = group.substr(0, group.rfind(')'));
        // stat pads short names with blanks on the left, which would spoil the comparison with the
        // expected names.
        return Ownership{std::string(lib::txt::strip(owner)), std::string(lib::txt::strip(group))};
    }
    return std::nullopt;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    int state = lib::base::STATE_OK;
    lib::base::TableRows rows;
    for (const auto& entry : args.FILES) {
        // An empty value is passed over and is not a format error.
        if (entry.empty()) continue;
        const auto parts = lib::txt::split(entry, ",");
        // A malformed entry ends the whole run, even if earlier entries were already checked.
        if (parts.size() < 2) lib::base::cu(FORMAT_ERROR);
        const auto expected = lib::txt::split(parts[0], ":");
        // "root" and "root:root:x" are both refused; there has to be exactly one colon.
        if (expected.size() != 2) lib::base::cu(FORMAT_ERROR);
        const std::string path(parts[1]);

        // Only a path that does not exist is passed over; one that cannot be
        // inspected is reported.
        std::string found;
        int path_state = lib::base::STATE_OK;
        struct stat st {};
        // lstat looks at a symbolic link itself, as the stat command does by default, so both
        // steps judge the same object. A link whose target is missing therefore counts as
        // existing.
        if (::lstat(path.c_str(), &st) != 0) {
            // ENOTDIR means that a part of the path before its end is no directory, so the path
            // cannot exist either.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            // For example, a directory that may not be searched gives "Permission denied" in the
            // Found column and an unknown state for this path; the loop goes on.
            found = std::strerror(errno);
            path_state = lib::base::STATE_UNKNOWN;
        } else {
            // "--" ends the options, so a path that starts with a dash is still taken as a path.
            const auto stat = lib::base::coe(lib::shell::shell_exec({"stat", "--", path}));
            if (auto ownership = parse_stat(stat.out)) {
                found = ownership->owner + ":" + ownership->group;
                // Owner and group are compared as text, so an entry with "0:0" does not match
                // root:root. A difference in either one is a warning; this check has no critical
                // state.
                if (ownership->owner != expected[0] || ownership->group != expected[1])
                    path_state = lib::base::STATE_WARN;
            } else {
                // Reached if stat printed no line that parse_stat can use. The first line of its
                // error output is shown instead, or a fixed text if there is none; err[0] relies
                // on split_lines giving at least one element for empty text.
                const auto err = lib::txt::split_lines(lib::txt::strip(stat.err));
                found = err[0].empty() ? "stat showed no owner" : std::string(err[0]);
                path_state = lib::base::STATE_UNKNOWN;
            }
        }
        state = lib::base::get_worst(state, path_state);
        rows.push_back({{"file", path},
                        {"expected", fmt::format("{}:{}", expected[0], expected[1])},
                        {"found", found + lib::base::state2str(path_state, true, " ")}});
    }
    // If all paths are missing on the host, no row was added and state still has its initial OK,
    // so the run ends well.
    if (rows.empty()) lib::base::oao("No files checked.", state);
    const std::string table = lib::base::get_table(rows, {"file", "expected", "found"}, {"Path", "Expected", "Found"});
    lib::base::oao(fmt::format("{}\n\n{}",
                               state == lib::base::STATE_OK ? "Everything is ok."
                                                            : "One or more problems with owners or groups.",
                               table),
                   state);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
