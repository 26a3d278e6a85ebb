#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/families/restic.hpp"

namespace {

TEST(Restic, MaskLocation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rest:https://user:pass@host:8000/repo", "rest:https://********@host:8000/repo"},
        {"--repo=rest:http://only-user@host/", "--repo=rest:http://********@host/"},
        {"s3:https://s3.example.com/bucket", "s3:https://s3.example.com/bucket"},
        {"/srv/restic", "/srv/restic"},
        {"sftp:user@host:/srv/restic", "sftp:user@host:/srv/restic"},
        // An "@" in the path is no user information.
        {"rest:https://host/a@b", "rest:https://host/a@b"},
        {"rest:https://a:b@c@host", "rest:https://********@host"},
        {"x https://u:p@one/ y https://u:p@two", "x https://********@one/ y https://********@two"},
        // A password typed as it is, whatever it holds.
        {"rest:https://u:pa/ss@host:8000/repo", "rest:https://********@host:8000/repo"},
        {"--repo=rest:https://u:p#w?x@host/ check", "--repo=rest:https://********@host/ check"},
        // Digits up to a "/" read as the port of the host "u", where the
        // command goes: from there on, hidden in place.
        {"--repo=rest:https://u:2024/ab@host/repo check", "--repo=rest:https://u:******** check"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(lib::restic::mask_location(text), masked) << text;
}

TEST(Restic, CommandLines) {
    lib::restic::Options o;
    o.REPO = "rest:https://u:secret@host/";
    EXPECT_EQ(lib::restic::command(o), (std::vector<std::string>{"restic", "--json", "--repo=rest:https://u:secret@host/"}));
    o.PASSWORD_FILE = "/etc/restic pw";
    o.HOST = {"a", "b"};
    o.PATH = {"/srv"};
    o.TAG = {"daily,weekly"};
    auto argv = lib::restic::command(o, false);
    EXPECT_EQ(argv, (std::vector<std::string>{"restic", "--repo=rest:https://u:secret@host/",
                                              "--password-file=/etc/restic pw"}));
    EXPECT_EQ(lib::restic::filters(o),
              (std::vector<std::string>{"--host=a", "--host=b", "--path=/srv", "--tag=daily,weekly"}));
    argv.emplace_back("check");
    EXPECT_EQ(lib::restic::shown(argv),
              "restic --repo=rest:https://********@host/ --password-file=/etc/restic pw check");
}

}  // namespace
