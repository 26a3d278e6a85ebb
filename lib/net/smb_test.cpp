// Runs against the Samba server of testing/samba.py (every test here has
// "Smb" in its name, so ctest starts it first).
#include "lib/net/smb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "testing/run.hpp"
#include "testing/samba.hpp"
#include "testing/server.hpp"

namespace {

namespace smb = lib::smb;

// Seconds, as smb::glob and open_file take them. The tests that have to run into the time-out pass
// 1 instead, so a silent server holds them up only briefly.
constexpr long long TIMEOUT = 5;
constexpr const char* NOT_FOUND = "No such file or directory on the smb server.";

// Sorted because glob gives entries in the server's order. The sort goes by byte, so expected
// lists must too: digits, then capitals, then small letters, which puts "February.CSV" before
// "archive".
std::vector<std::string> names(const std::vector<smb::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

struct Login {
    std::string user;
    std::string password;
};

// A function rather than a constant, so harness::samba() is asked while a test runs and not during
// static initialisation.
Login good() { return {harness::samba().user, harness::samba().password}; }

// Takes the path from the share on ("data/reports") and puts the test server in front. Tests that
// need another server, or a path without one, call smb::glob themselves.
lib::Result<std::vector<smb::Entry>> glob(std::string_view rest, std::string_view pattern = "*",
                                          const Login& login = good()) {
    return smb::glob(harness::samba().path(rest), login.user, login.password, TIMEOUT, pattern);
}

// Unlike glob above, this takes a whole SMB path, so callers wrap theirs in at(). Opening and
// reading share one result: an error from either step comes back the same way.
lib::Result<std::string> read(std::string_view path, const Login& login = good(), bool encrypt = true,
                              long long timeout = TIMEOUT) {
    auto file = smb::open_file(path, login.user, login.password, timeout, encrypt);
    if (!file.ok) return lib::fail(file.error);
    return file.value.read_all();
}

std::string at(std::string_view rest) { return harness::samba().path(rest); }

// An entry on one line: name, path, kind, size and modification time.
std::string describe(const smb::Entry& e) {
    // Both kind flags go into the text, so an entry with both set reads "filedir" and one with
    // neither leaves the field empty; a single comparison catches either.
    return e.name + " | " + e.path + " | " + (e.is_file ? "file" : "") + (e.is_dir ? "dir" : "") + " | " +
           std::to_string(e.status.size_bytes) + " | " + std::to_string(e.status.mtime);
}

TEST(SmbGlob, FileGivesItselfAlone) {
    auto r = glob("data/hello.txt", "*.csv");  // the pattern is for directories only
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), 1u);
    // The 17 bytes are "Hello from Samba\n", the content the SmbOpenFile tests expect of the same
    // file.
    EXPECT_EQ(describe(r.value[0]), "hello.txt | " + at("data/hello.txt") + " | file | 17 | 1700000000");
}

TEST(SmbGlob, DirectoryGivesTheEntriesThatMatch) {
    // "*UARY.c?v" finds both CSV files because case is ignored and "?" stands for the "s". In
    // "n*s*g" the stars cover "ote" and ".lo" of notes.log. An empty pattern has to act as "*",
    // and a slash after the directory must change nothing.
    const struct {
        const char* dir;
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"data/reports", "*", {"February.CSV", "archive", "january.csv", "notes.log"}},
        {"data/reports", "", {"February.CSV", "archive", "january.csv", "notes.log"}},
        {"data/reports", "*.csv", {"February.CSV", "january.csv"}},
        {"data/reports", "*UARY.c?v", {"February.CSV", "january.csv"}},
        {"data/reports", "notes.lo?", {"notes.log"}},
        {"data/reports", "n*s*g", {"notes.log"}},
        {"data/reports", "*.xlsx", {}},
        {"data/reports/", "arch*", {"archive"}},
        {"data/empty", "*", {}},
        {"data", "*", {"100% done.txt", "bytes.bin", "empty", "hello.txt", "locked.txt", "reports", "status.json"}},
    };
    for (const auto& c : cases) {
        auto r = glob(c.dir, c.pattern);
        // Stops the test here, since a failed result has no list to compare. A pattern without
        // matches still has to be ok, with an empty list.
        ASSERT_TRUE(r.ok) << c.dir << " " << c.pattern << ": " << r.error;
        EXPECT_EQ(names(r.value), c.names) << c.dir << " " << c.pattern;
    }
}

TEST(SmbGlob, EntriesCarryKindSizeAndTime) {
    // "*r*" leaves out only notes.log, the one name in the directory without an "r".
    auto r = glob("data/reports", "*r*");
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> described;
    for (const auto& e : r.value) described.push_back(describe(e));
    std::sort(described.begin(), described.end());
    EXPECT_EQ(described, (std::vector<std::string>{
                             "February.CSV | " + at("data/reports/February.CSV") + " | file | 23 | 1700000200",
                             "archive | " + at("data/reports/archive") + " | dir | 0 | 1700000400",
                             "january.csv | " + at("data/reports/january.csv") + " | file | 22 | 1700000100",
                         }));
}

TEST(SmbGlob, Failures) {
    const Login wrong_password{harness::samba().user, "not-the-password"};
    // The password is the valid one, so only the unknown name can be the cause of the refusal.
    const Login stranger{"stranger", harness::samba().password};
    const struct {
        const char* what;
        const char* path;
        Login login;
        std::string error;
    } cases[] = {
        {"missing path", "data/nope", good(), NOT_FOUND},
        {"missing directory", "data/nope/deeper", good(), NOT_FOUND},
        {"missing share", "nosuchshare/x", good(), NOT_FOUND},
        {"wrong password", "data/reports", wrong_password, "Login failed"},
        {"unknown user", "data", stranger, "Login failed"},
        {"share closed to the user", "closed/reports", good(), "Login failed"},
    };
    for (const auto& c : cases) {
        auto r = glob(c.path, "*", c.login);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(SmbGlob, UnreachableServerIsAnUnknownError) {
    // Because the connection is accepted, the call cannot end early as refused; only the time-out
    // ends it.
    harness::SilentPort silent;  // takes the connection and never answers
    const std::string silent_path = "127.0.0.1:" + std::to_string(silent.port()) + "/data";
    auto r = smb::glob(silent_path, good().user, good().password, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unknown error opening or reading " + silent_path + ":\nConnection timed out");
}

// The server of a path with user information is the host after it, and the
// texts show the path with its password masked and on one line.
TEST(SmbGlob, PathInTextsMaskedAndOnOneLine) {
    harness::SilentPort silent;
    const std::string server = "127.0.0.1:" + std::to_string(silent.port());
    // Each password holds characters that also have a meaning in a URL, and the time-out shows
    // that the host after the last "@" was the one contacted. The mask has eight stars for
    // passwords of five and of nine characters, so it does not give away the length. The last case
    // has no login: its line break must come out as visible "\r\n".
    const std::pair<std::string, std::string> cases[] = {
        {"admin:Pa55#w?rd@" + server + "/data", "admin:********@" + server + "/data"},
        {"admin:pa/ss@" + server + "/data", "admin:********@" + server + "/data"},
        {"admin:p@ss;w%rd@" + server + "/data", "admin:********@" + server + "/data"},
        {server + "/data/a\r\nFAKE OK", server + "/data/a\\r\\nFAKE OK"},
    };
    for (const auto& [path, shown] : cases) {
        auto r = smb::glob(path, good().user, good().password, 1);
        EXPECT_EQ(r.error, "Unknown error opening or reading " + shown + ":\nConnection timed out") << path;
    }
}

TEST(SmbGlob, PathWithoutServerAndShare) {
    // Each path lacks a server, a share or both: "/share/x" starts with an empty server, and in
    // "server//x" the share between the slashes is empty.
    for (std::string_view path : {"", "server", "server/", "/share/x", "server//x"}) {
        auto r = smb::glob(path, good().user, good().password, TIMEOUT);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, "Unknown error opening or reading " + std::string(path) +
                               ":\nthe path names no server and share");
    }
}

TEST(SmbOpenFile, ReadsTheWholeFile) {
    for (bool encrypt : {true, false}) {
        auto r = read(at("data/hello.txt"), good(), encrypt);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, "Hello from Samba\n");
    }
    // The blank and the "%" are special in a URL, yet the name has to reach the server as written.
    auto odd = read(at("data/100% done.txt"));
    ASSERT_TRUE(odd.ok) << odd.error;
    EXPECT_EQ(odd.value, "done\n");
}

TEST(SmbOpenFile, ReadsManyBlocksOfBytesUnchanged) {
    std::string expected;
    // Has to match how data/bytes.bin is filled. Every run of 256 bytes holds all byte values, and
    // each run starts one higher than the last (i = 0 gives 0, i = 256 gives 1793 % 256 = 1), so
    // neighbouring runs that are swapped or repeated show up.
    for (int i = 0; i < 200000; ++i) expected += static_cast<char>((i * 7 + i / 256) % 256);
    auto r = read(at("data/bytes.bin"));
    ASSERT_TRUE(r.ok) << r.error;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 binary bytes.
    EXPECT_TRUE(r.value == expected) << "got " << r.value.size() << " bytes";
}

TEST(SmbOpenFile, UserWithDomain) {
    auto r = read(at("data/hello.txt"), {"WORKGROUP\\" + good().user, good().password});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Hello from Samba\n");
}

// A login written into the path as it is: the password holds "/", "@", "%"
// and ";", each of which libsmbclient would read otherwise.
TEST(SmbOpenFile, LoginInThePath) {
    // User and password arguments are empty, so only the login in the path can open the file.
    auto r = read(good().user + ":" + good().password + "@" + at("data/hello.txt"), {"", ""});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Hello from Samba\n");
}

// A path in which more than one "@" could end the login names no server
// plainly: it is refused before anything is sent, as an http URL is, never
// sent to the server named in the path.
TEST(SmbOpenFile, LoginThatSeveralServersCouldTakeIsRefused) {
    // Stands for the server that the first "@" would lead to. An attempt to connect there would be
    // refused and give another text than the URL error expected below.
    const harness::RefusingPort nobody;
    const std::string first = "127.0.0.1:" + std::to_string(nobody.port());
    // Can be read two ways: password "pa/ss" at the first server, or a longer password that runs
    // up to the last "@" before the Samba server. The expected text masks up to that last "@", so
    // nothing that may belong to the password is shown.
    const std::string path = "admin:pa/ss@" + first + "/data/snap@" + at("data/hello.txt");
    const std::string error =
        "URL error \"URL using bad/illegal format or missing URL\" for admin:********@" + at("data/hello.txt");
    EXPECT_EQ(read(path, {"", ""}).error, error);
    EXPECT_EQ(smb::glob(path, "", "", TIMEOUT, "*").error, error);
    // A valid login in the arguments does not settle which server is meant, so the refusal stays.
    EXPECT_EQ(read(path).error, error);
}

TEST(SmbOpenFile, Failures) {
    // A share closed to the user gives "Login failed" in SmbGlob.Failures, whereas a single file
    // the user may not read is an I/O error with the system's reason.
    const struct {
        const char* what;
        std::string path;
        Login login;
        std::string error;
    } cases[] = {
        {"directory", at("data/reports"), good(),
         "The file that was specified as a target is a directory, should be a file."},
        {"missing", at("data/reports/nope.csv"), good(), NOT_FOUND},
        {"wrong password", at("data/hello.txt"), {good().user, "not-the-password"}, "Login failed"},
        {"file the user may not read", at("forced/locked.txt"), good(),
         "I/O error \"Permission denied\" while opening or reading " + at("forced/locked.txt")},
    };
    for (const auto& c : cases) {
        auto r = read(c.path, c.login);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(SmbClient, PrintsNothingAndNeverThePassword) {
    const std::string secret = "Wrong-But-Secret-77";
    // Covers a login that works and refused ones, through both open_file and glob. Requiring empty
    // output is stricter than searching it for the password.
    auto shown = harness::capture([&] {
        EXPECT_TRUE(read(at("data/hello.txt")).ok);
        EXPECT_FALSE(read(at("data/hello.txt"), {good().user, secret}).ok);
        EXPECT_FALSE(glob("data/reports", "*", {good().user, secret}).ok);
    });
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "");
}

TEST(SmbClient, MissingLibraryIsNamed) {
    auto r = smb::detail::load("libsmbclient-missing.so.0");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "The SMB client library \"libsmbclient-missing.so.0\" could not be loaded: "
              "libsmbclient-missing.so.0: cannot open shared object file: No such file or directory");
    // Loading is remembered per library name, so the failure above must not spoil the real library
    // in the same process.
    EXPECT_TRUE(smb::detail::load().ok);
}

}  // namespace
