/*
 * Checks the passwd parser on text with good and broken lines, then the reading of the file under
 * a temporary root, with and without the file in place.
 */
#include "plugins/process-table/users.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace {

TEST(Users, NamesFromPasswdLines) {
    const auto names = lib::users::parse_passwd(
        "root:x:0:0:root:/root:/bin/bash\n"
        "# a comment line\n"
        ":x:5:5::/:/bin/sh\n"              // no name
        "daemon:x:no:1::/:/bin/sh\n"       // no id
        "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
        "toor:x:0:0:second root:/root:/bin/sh\n"  // the first line of an id wins
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin");
    // Of the seven lines root, www-data and nobody remain; the last one counts although it has no
    // newline.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(lib::users::name_of(names, 0), "root");
    EXPECT_EQ(lib::users::name_of(names, 33), "www-data");
    EXPECT_EQ(lib::users::name_of(names, 65534), "nobody");
    // Id 5 stood on the line without a name, so it falls back to digits just like 1000, which is
    // not listed.
    EXPECT_EQ(lib::users::name_of(names, 5), "5");
    EXPECT_EQ(lib::users::name_of(names, 1000), "1000");
}

TEST(Users, ReadUnderTheSourceRoot) {
    harness::TempDir root;
    root.write("etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
    lib::procfs::Source source({root.path()});
    auto names = lib::users::read(source);
    ASSERT_TRUE(names.ok) << names.error;
    EXPECT_EQ(lib::users::name_of(names.value, 1000), "alice");

    // A root without etc/passwd: the error names the full path below that root.
    harness::TempDir empty;
    lib::procfs::Source nothing({empty.path()});
    auto missing = lib::users::read(nothing);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Cannot read " + empty.path() + "/etc/passwd: No such file or directory");
}

}  // namespace
