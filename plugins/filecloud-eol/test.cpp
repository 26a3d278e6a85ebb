// filecloud-eol against Nextcloud installations made in a temporary
// directory: config/config.php (owned by nobody, as a web server's user would
// own it) and a stub occ, run through the real sudo as the owner of
// config.php (the tests run as root).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "filecloud-eol";
constexpr uid_t NOBODY = 65534;

class FilecloudEol : public ::testing::Test {
protected:
    harness::EolSetup eol;

    // An installation whose occ runs `occ` (shell commands) and whose
    // config.php belongs to nobody; returns its directory.
    std::string installation(const std::string& name, const std::string& occ) {
        const std::string config = eol.write(name + "/config/config.php", "<?php\n");
        eol.write(name + "/occ", "#!/bin/sh\n" + occ + "\n", 0755);
        EXPECT_EQ(::chown(config.c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(::chmod(eol.dir().c_str(), 0755), 0);
        return eol.dir() + "/" + name;
    }
};

TEST_F(FilecloudEol, VersionFromOcc) {
    const std::string ok = installation(
        "ok", "[ \"$*\" = config:list ] && echo '{\"system\": {\"instanceid\": \"oc1\", \"version\": \"28.0.4.1\"}}'");
    const std::string complains = installation("complains", "echo 'Nextcloud is not installed' >&2; echo '{}'");
    const std::string html = installation("html", "echo '<html>'");
    const std::string nothing = installation("nothing", "echo '{\"apps\": {}}'");
    const Case cases[] = {
        {"built-in table",
         {"--path", ok},
         "Nextcloud v28.0.4.1 (EOL 2024-12-31 -30d [WARNING], major 29.0.1 available, patch 28.0.6 "
         "available)|'filecloud-eol'=28.041;;;0;\n",
         1},
        {"occ writes to stderr", {"--path", complains}, "Nextcloud is not installed\n", 3},
        {"not JSON", {"--path", html}, "ValueError: No JSON object could be decoded\n", 3},
        {"no version", {"--path", nothing}, "lib::jsonpath::Missing: missing \"system.version\" in the answer\n", 3},
        {"no configuration",
         {"--path", eol.dir() + "/none"},
         "I/O error \"No such file or directory\" while reading the owner of " + eol.dir() +
             "/none/config/config.php\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

TEST_F(FilecloudEol, OccRunsAsTheOwnerOfTheConfiguration) {
    const std::string dir = installation("owned", "printf '{\"system\": {\"version\": \"%s\"}}' \"$(id -u)\"");
    harness::check_case(PLUGIN,
                        {"nobody", {"--path", dir}, "Nextcloud v65534 (version 65534 unknown)|'filecloud-eol'=65534.0;;;0;\n", 3},
                        eol.options());
}

// The tree's owner makes config.php a link to a file of root's, or root owns
// it: occ, which that owner can rewrite, must never run as root.
TEST_F(FilecloudEol, OccNeverRunsAsRoot) {
    const std::string marker = eol.dir() + "/occ-ran";
    const std::string occ = "echo ran > " + marker + "; echo '{\"system\": {\"version\": \"28.0.4.1\"}}'";
    const std::string linked = installation("linked", occ);
    const std::string root_file = eol.write("root-owned.php", "<?php\n");
    ASSERT_EQ(::unlink((linked + "/config/config.php").c_str()), 0);
    ASSERT_EQ(::symlink(root_file.c_str(), (linked + "/config/config.php").c_str()), 0);
    ASSERT_EQ(::lchown((linked + "/config/config.php").c_str(), NOBODY, NOBODY), 0);
    const std::string rooted = installation("rooted", occ);
    ASSERT_EQ(::chown((rooted + "/config/config.php").c_str(), 0, 0), 0);
    const Case cases[] = {
        {"link to root's file",
         {"--path", linked},
         linked + "/config/config.php is a symbolic link; occ is not run\n",
         3},
        {"owned by root", {"--path", rooted}, rooted + "/config/config.php is owned by root; occ is never run as root\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// The tree's owner (nobody) points config/ at a directory of another user
// (daemon), or hard-links that user's file into its own config/: occ, which
// the tree's owner can rewrite, must not run as that user.
TEST_F(FilecloudEol, OccNeverRunsAsAnotherUser) {
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const uid_t other = daemon->pw_uid;
    const std::string occ = "printf '{\"system\": {\"version\": \"%s\"}}' \"$(id -u)\"";
    const std::string theirs = eol.write("daemon-home/config/config.php", "<?php\n");
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(::chown((eol.dir() + "/daemon-home/config").c_str(), other, other), 0);

    const std::string linked = installation("linked-dir", occ);
    ASSERT_EQ(::unlink((linked + "/config/config.php").c_str()), 0);
    ASSERT_EQ(::rmdir((linked + "/config").c_str()), 0);
    ASSERT_EQ(::symlink((eol.dir() + "/daemon-home/config").c_str(), (linked + "/config").c_str()), 0);
    ASSERT_EQ(::lchown((linked + "/config").c_str(), NOBODY, NOBODY), 0);

    const std::string hard = installation("hard-link", occ);
    ASSERT_EQ(::unlink((hard + "/config/config.php").c_str()), 0);
    ASSERT_EQ(::link(theirs.c_str(), (hard + "/config/config.php").c_str()), 0);
    ASSERT_EQ(::chown((hard + "/config").c_str(), NOBODY, NOBODY), 0);

    const Case cases[] = {
        {"config is a link", {"--path", linked}, linked + "/config is a symbolic link; occ is not run\n", 3},
        {"hard link to another user's file",
         {"--path", hard},
         fmt::format("{}/config/config.php belongs to user {}, its directory to user 65534; occ is not run\n", hard,
                     other),
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());

    // The tree's owner owning config/ as well is the usual case.
    const std::string usual = installation("usual", occ);
    ASSERT_EQ(::chown((usual + "/config").c_str(), NOBODY, NOBODY), 0);
    harness::check_case(
        PLUGIN, {"usual", {"--path", usual}, "Nextcloud v65534 (version 65534 unknown)|'filecloud-eol'=65534.0;;;0;\n", 3},
        eol.options());
}

}  // namespace
