/*
 * Checks pattern matching, ordering, status reading, kind filtering and the SMB route against real
 * entries. The local tests build a fresh `Tree` in a temporary directory and compare its `names`
 * text, which shows order and directories in one string. The SMB listing test needs the Samba
 * server that the harness provides.
 */
#include "lib/frames/path_items.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/samba.hpp"

namespace {

namespace items = lib::path_items;

// a/x.log, a/.hidden.log, a/b/y.log, a/b/c/z.txt, a-c/w.log, top.log, and a
// link into a/b that "**" must not follow.
struct Tree {
    harness::TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string root = dir.path();
    Tree() {
        // The five bytes of content are the size that StatusFollowsLinks expects.
        for (const char* f : {"a/x.log", "a/.hidden.log", "a/b/y.log", "a/b/c/z.txt", "a-c/w.log", "top.log"})
            dir.write(f, "12345");
        std::filesystem::create_directory_symlink(root + "/a/b", root + "/a-c/link");
    }
    // The names found, without the tree's root.
    [[nodiscard]] std::string names(const std::vector<items::Item>& found) const {
        std::string out;
        for (const auto& i : found) {
            std::string n = i.name.starts_with(root) ? i.name.substr(root.size()) : i.name;
            // A trailing slash marks a directory. A link to one gets it too, because items are
            // read through links: "/a-c/link/".
            out += (out.empty() ? "" : " ") + n + (i.is_dir ? "/" : "");
        }
        return out;
    }
};

TEST(PathItems, RecursiveMatchesComponentsAndAnyDepth) {
    Tree t;
    // The cases cover "**" at zero and more levels, twice in a row and at the end, dot names, and
    // a file used as a directory, which matches nothing. "/a/" sorts before "/a-c/" here.
    const std::pair<const char*, const char*> cases[] = {
        {"/*.log", "/top.log"},
        {"/a/*.log", "/a/.hidden.log /a/x.log"},
        {"/a/**/*.log", "/a/.hidden.log /a/b/y.log /a/x.log"},
        {"/**/*.log", "/a/.hidden.log /a/b/y.log /a/x.log /a-c/w.log /top.log"},
        {"/a/**", "/a/ /a/b/ /a/b/c/"},
        {"/a/**/**/z.txt", "/a/b/c/z.txt"},
        {"/a/?/[c-d]/*", "/a/b/c/z.txt"},
        {"/a-c/*", "/a-c/link/ /a-c/w.log"},
        {"/a/b", "/a/b/"},
        {"/a/b/y.log", "/a/b/y.log"},
        {"/nothing/*", ""},
        {"/a/x.log/*", ""},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(t.names(items::recursive(t.root + pattern)), expected) << pattern;
}

TEST(PathItems, ClassicHidesDotNamesAndDoesNotRecurse) {
    Tree t;
    const std::pair<const char*, const char*> cases[] = {
        {"/a/*.log", "/a/x.log"},
        {"/a/.*.log", "/a/.hidden.log"},
        {"/a/**/*.log", "/a/b/y.log"},
        {"/*", "/a/ /a-c/ /top.log"},
        {"/a*/*", "/a-c/link/ /a-c/w.log /a/b/ /a/x.log"},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(t.names(items::classic(t.root + pattern)), expected) << pattern;
}

TEST(PathItems, RelativePatternsBelowTheWorkingDirectory) {
    Tree t;
    const std::string before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is restored before the results are
    // compared. The searches must run in between, as their relative paths are also read from
    // there.
    ASSERT_EQ(::chdir(t.root.c_str()), 0);
    const std::string recursive = t.names(items::recursive("a/**/*.log"));
    const std::string classic = t.names(items::classic("a/*.log"));
    ASSERT_EQ(::chdir(before.c_str()), 0);
    EXPECT_EQ(recursive, "a/.hidden.log a/b/y.log a/x.log");
    EXPECT_EQ(classic, "a/x.log");
}

TEST(PathItems, StatusFollowsLinks) {
    Tree t;
    const std::string file = t.root + "/a/x.log";
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::filesystem::create_symlink(file, t.root + "/linked.log");
    // The link is found by its own name, but the kind, time and size are those of the target: five
    // bytes, not the length of the link text.
    auto found = items::recursive(t.root + "/linked.log");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].is_file);
    EXPECT_EQ(found[0].mtime, 1700000000);
    EXPECT_EQ(found[0].size_bytes, 5);

    // The dangling link must be found and then fail on reading; an empty result would hide it.
    std::filesystem::create_symlink(t.root + "/gone", t.root + "/dangling.log");
    try {
        (void)items::classic(t.root + "/dangling.log");
        ADD_FAILURE() << "a dangling link was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read the status of " + t.root + "/dangling.log: No such file or directory");
    }
}

TEST(PathItems, KeepKind) {
    // "sock" is neither file nor directory and has to survive both filters.
    std::vector<items::Item> all{{"f", true, false}, {"d", false, true}, {"sock", false, false}};
    const struct {
        bool dirs, files;
        std::vector<std::string> kept;
    } cases[] = {{false, false, {"f", "d", "sock"}}, {true, false, {"d", "sock"}}, {false, true, {"f", "sock"}}};
    for (const auto& c : cases) {
        auto kept = all;
        items::keep_kind(kept, c.dirs, c.files);
        std::vector<std::string> names;
        for (const auto& i : kept) names.push_back(i.name);
        EXPECT_EQ(names, c.kept);
    }
}

TEST(PathItems, SmbPathOfUrl) {
    const struct {
        const char* url;
        bool ok;
        // The path on success, the error text on failure.
        const char* out;
    } cases[] = {
        {"smb://server/share/dir", true, "server/share/dir"},
        {"server/share", false, "Could not parse the protocol of the url \"server/share\"."},
        {"smb://a://b", false, "Could not parse the protocol of the url \"smb://a://b\"."},
        {"https://server/share", false, "The protocol \"https\" is not supported."},
    };
    for (const auto& c : cases) {
        auto r = items::smb_path(c.url);
        EXPECT_EQ(r.ok, c.ok) << c.url;
        EXPECT_EQ(r.ok ? r.value : r.error, c.out);
    }
}

TEST(PathItemsSmb, EntriesWithTheirStatus) {
    const auto& s = harness::samba();
    // "*.csv" also has to find "February.CSV", so the match must ignore case.
    auto r = items::smb(s.path("data/reports"), s.user, s.password, 5, "*.csv");
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> seen;
    for (const auto& i : r.value)
        seen.push_back(fmt::format("{} {} {} {}", i.name, i.is_file ? "file" : "dir", i.mtime, i.size_bytes));
    // Sorting makes the comparison independent of the listing order; "F" comes before "j" in byte
    // order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"February.CSV file 1700000200 23", "january.csv file 1700000100 22"}));
    // A refused login comes back as a failed result, not as an exception. The pattern is left at
    // its default.
    auto refused = items::smb(s.path("data/reports"), s.user, "wrong", 5);
    EXPECT_EQ(refused.error, "Login failed");
}

}  // namespace
