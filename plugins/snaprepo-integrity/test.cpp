#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/restic.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "snaprepo-integrity";

std::string numbered_lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "error " + std::to_string(i) + "\n";
    return text;
}

TEST(SnaprepoIntegrity, CannedResults) {
    harness::TempDir dir;
    const std::string ok_out = dir.write("ok.txt", "load indexes\ncheck all packs\n\nno errors were found\n");
    const std::vector<harness::Case> cases = {
        {"clean", {"--repo", "/srv/restic", "--test", ok_out + ",,0"}, "Everything is ok.\n", 0},
        {"return code 0 without \"no errors\"",
         {"--repo", "/srv/restic", "--test", dir.write("odd.txt", "load indexes\n") + ",,0"},
         "There are warnings.\n", 1},
        {"\"no errors\" but a failing return code",
         {"--repo", "/srv/restic", "--test", ok_out + ",Fatal: unable to create lock in backend,1"},
         "There are warnings.\n\nFatal: unable to create lock in backend\n", 1},
        // 20 lines and a last line break: 21 pieces, of which the first
        // five and the last five (the final empty one among them) are shown.
        {"long error output",
         {"--repo", "/srv/restic", "--test", ok_out + "," + dir.write("errors.txt", numbered_lines(1, 20)) + ",1"},
         "There are warnings.\n\n" + numbered_lines(1, 5) + "...\n" + numbered_lines(17, 20), 1},
        {"nine line breaks are kept",
         {"--repo", "/srv/restic", "--test", ok_out + "," + dir.write("nine.txt", numbered_lines(1, 9)) + ",1"},
         "There are warnings.\n\n" + numbered_lines(1, 9), 1},
        {"JSON answer", {"--repo", "/srv/restic", "--test", dir.write("json", R"({"errors":0})") + ",,0"},
         "JSON is currently not implemented.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(SnaprepoIntegrity, RealRepository) {
    const auto& repo = harness::ResticRepo::shared();
    harness::check_case(PLUGIN, {"intact", {"--repo", repo.repo(), "--password-file", repo.password_file()},
                                 "Everything is ok.\n", 0});

    harness::TempDir dir;
    const std::string damaged = repo.damaged_copy(dir);
    const auto run = harness::run_plugin(PLUGIN, {"--repo", damaged, "--password-file", repo.password_file()});
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_TRUE(run.out.starts_with("There are warnings.\n\npack ")) << run.out;
    EXPECT_NE(run.out.find(": unexpected file size: got 20, expected "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nFatal: repository contains errors\n")) << run.out;

    const auto wrong = harness::run_plugin(PLUGIN, {"--repo", repo.repo(), "--password-file", dir.write("pw", "x\n")});
    EXPECT_EQ(wrong.out, "There are warnings.\n\nFatal: wrong password or no key found\n");
    EXPECT_EQ(wrong.code, 1);

    harness::RunOptions no_restic;
    no_restic.env = {{"PATH", dir.path()}};
    const auto missing = harness::run_plugin(PLUGIN, {"--repo", repo.repo()}, no_restic);
    EXPECT_EQ(missing.out, "OS Error \"2 No such file or directory\" calling command \"restic --repo=" + repo.repo() +
                               " check\"\n");
    EXPECT_EQ(missing.code, 3);
    // The runner's error text shows no credentials of the repository location.
    const auto remote = harness::run_plugin(PLUGIN, {"--repo", "rest:https://backup:s3cret@127.0.0.1:8000/"}, no_restic);
    EXPECT_EQ(remote.out, "OS Error \"2 No such file or directory\" calling command "
                          "\"restic --repo=rest:https://********@127.0.0.1:8000/ check\"\n");
    EXPECT_EQ(remote.code, 3);
}

}  // namespace
