#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

// A host of the test's own, in the run's mount namespace: /etc is a small
// tree with its own accounts (root, daemon, nobody; groups root, daemon,
// wheel, named, nogroup), and /tmp, /boot, /home, /var and /run are empty
// tmpfs, so no other test's files and nothing of this machine's own
// configuration shows. Of the built-in paths, /etc/crontab, /etc/group,
// /etc/motd, /etc/named.conf, /etc/passwd, /etc/ssh/sshd_config and /tmp
// exist.
struct Host {
    harness::TempDir dir;
    std::string etc = dir.path() + "/etc";
    // With `mismatches`, /etc/crontab belongs to root:wheel and
    // /etc/ssh/sshd_config to daemon:root.
    explicit Host(bool mismatches) {
        dir.write("etc/passwd",
                  "root:x:0:0:root:/root:/bin/sh\ndaemon:x:1:1::/:/usr/sbin/nologin\n"
                  "nobody:x:65534:65534::/:/usr/sbin/nologin\n");
        dir.write("etc/group", "root:x:0:\ndaemon:x:1:\nwheel:x:10:\nnamed:x:25:\nnogroup:x:65534:\n");
        dir.write("etc/motd", "hello\n");
        dir.write("etc/crontab", "");
        dir.write("etc/named.conf", "");
        dir.write("etc/ssh/sshd_config", "");
        own("etc/named.conf", 0, 25);
        if (mismatches) {
            own("etc/crontab", 0, 10);
            own("etc/ssh/sshd_config", 1, 0);
        }
    }
    void own(const std::string& name, uid_t uid, gid_t gid) const {
        ASSERT_EQ(::lchown((dir.path() + "/" + name).c_str(), uid, gid), 0) << name;
    }
    // Shell commands that make the host, then `more`, then `start`, which
    // runs "$program". The tmpfs hide the build when the checkout lies below
    // one of them (a clone under /home or /tmp), so the program is read
    // before they are mounted and runs as a copy in the run's own /run.
    [[nodiscard]] harness::RunOptions options(const std::string& more = {},
                                              const std::string& start = R"(exec "$program" "$@")") const {
        std::string setup = "exec 9<\"$0\"\n";
        for (const char* d : {"/tmp", "/boot", "/home", "/var", "/run"}) setup += fmt::format("mount -t tmpfs tmpfs {}\n", d);
        setup += "mkdir /run/programs\nprogram=\"/run/programs/${0##*/}\"\n"
                 "cat <&9 >\"$program\"\nexec 9<&-\nchmod 755 \"$program\"\n";
        return {.binds = {{etc, "/etc"}}, .setup = setup + more + "\n" + start};
    }
};

// The table as the message ends with it: every cell padded to its column's
// width (the last one a blank more), the blanks at the very end cut.
std::string table(const std::vector<std::array<std::string, 3>>& rows) {
    size_t widths[3] = {4, 8, 5};
    for (const auto& r : rows)
        for (size_t i = 0; i < 3; ++i) widths[i] = std::max(widths[i], r[i].size());
    const auto line = [&](const std::array<std::string, 3>& r) {
        return fmt::format("{:<{}} ! {:<{}} ! {:<{}} \n", r[0], widths[0], r[1], widths[1], r[2], widths[2]);
    };
    std::string out = line({"Path", "Expected", "Found"});
    out += fmt::format("{}-+-{}-+-{}-\n", std::string(widths[0], '-'), std::string(widths[1], '-'),
                       std::string(widths[2], '-'));
    for (const auto& r : rows) out += line(r);
    out.erase(out.find_last_not_of(" \n") + 1);
    return out + "\n";
}

std::vector<std::array<std::string, 3>> builtin_rows(bool mismatches) {
    return {
        {"/etc/crontab", "root:root", mismatches ? "root:wheel [WARNING]" : "root:root"},
        {"/etc/group", "root:root", "root:root"},
        {"/etc/motd", "root:root", "root:root"},
        {"/etc/named.conf", "root:named", "root:named"},
        {"/etc/passwd", "root:root", "root:root"},
        {"/etc/ssh/sshd_config", "root:root", mismatches ? "daemon:root [WARNING]" : "root:root"},
        {"/tmp", "root:root", "root:root"},
    };
}

TEST(PathOwners, BuiltInListAndUserEntries) {
    Host mixed(true), clean(false);
    // A path with blanks and "|" is one path; an owner without a name shows
    // as stat names it.
    const std::string files =
        "touch '/tmp/a b|c' /tmp/orphan\nchown 65534:65534 '/tmp/a b|c'\nchown 4242:4242 /tmp/orphan\n";
    auto with_user = builtin_rows(false);
    with_user.push_back({"/tmp/a b!c", "nobody:nogroup", "nobody:nogroup"});  // "|" is shown as "!"
    auto with_orphan = builtin_rows(false);
    with_orphan.push_back({"/tmp/orphan", "root:root", "UNKNOWN:UNKNOWN [WARNING]"});
    harness::check_case("path-owners",
                        {"mismatches", {}, "One or more problems with owners or groups.\n\n" + table(builtin_rows(true)), 1},
                        mixed.options());
    harness::check_case("path-owners",
                        {"user entries; a missing path and empty entries are passed over",
                         {"--filename", "nobody:nogroup,/tmp/a b|c", "--filename", "root:root,/tmp/missing",
                          "--filename", ""},
                         "Everything is ok.\n\n" + table(with_user), 0},
                        clean.options(files));
    harness::check_case("path-owners",
                        {"no names", {"--filename", "root:root,/tmp/orphan,ignored"},
                         "One or more problems with owners or groups.\n\n" + table(with_orphan), 1},
                        clean.options(files));
}

TEST(PathOwners, PathThatCannotBeInspectedIsReported) {
    // Run as nobody: a file below a directory only root may enter exists but
    // cannot be looked at.
    Host clean(false);
    auto rows = builtin_rows(false);
    rows.push_back({"/tmp/private", "root:root", "root:root"});
    rows.push_back({"/tmp/private/key", "root:root", "Permission denied [UNKNOWN]"});
    harness::check_case(
        "path-owners",
        {"permission denied",
         {"--filename", "root:root,/tmp/private", "--filename", "root:root,/tmp/private/key"},
         "One or more problems with owners or groups.\n\n" + table(rows), 3},
        clean.options("mkdir -m 700 /tmp/private\ntouch /tmp/private/key",
                      R"(exec setpriv --reuid=65534 --regid=65534 --clear-groups "$program" "$@")"));
}

TEST(PathOwners, MalformedEntries) {
    for (const char* entry : {"root:root", "root,/etc/passwd", "root:root:root,/etc/passwd", ",/etc/passwd"})
        harness::check_case("path-owners",
                            {entry, {"--filename", "root:root,/etc/passwd", "--filename", entry},
                             "--filename parameter seems to be in the wrong format.\n", 3});
}

TEST(PathOwners, NothingExists) {
    // A root with nothing but the programs and their libraries.
    harness::TempDir dir;
    const std::string root = dir.path() + "/root";
    const std::string setup = fmt::format(
        "mkdir -p {0}/usr {0}/proc {0}/programs\nln -s usr/lib {0}/lib\nln -s usr/lib64 {0}/lib64\n"
        "mount --rbind /usr {0}/usr\nmount -t proc proc {0}/proc\nmount --bind {1} {0}/programs\n"
        "exec chroot {0} \"/programs/${{0##*/}}\" \"$@\"",
        root, harness::bin_dir());
    harness::check_case("path-owners", {"nothing", {"--filename", "root:root,/srv/x"}, "No files checked.\n", 0},
                        {.setup = setup});
}

}  // namespace
