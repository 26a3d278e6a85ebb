#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/restic.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "snaprepo-usage";

TEST(SnaprepoUsage, CannedStatistics) {
    harness::TempDir dir;
    const std::vector<harness::Case> cases = {
        {"restic's answer",
         {"--repo", "/srv/restic", "--mode", "files-by-contents", "--test",
          dir.write("stats.json", R"({"total_size":5905580032,"total_file_count":128734,"snapshots_count":12})") + ",,0"},
         "128.7K files, 5.5GiB size (total stats in files-by-contents mode over all snapshots)|"
         "'total_path_matches'=128734;;;0; 'total_size'=5905580032;;;0;\n",
         0},
        {"no file count",
         {"--repo", "/srv/restic", "--test", dir.write("old.json", R"({"total_size":1,"total_path_matches":1})") + ",,0"},
         "", 3},
        {"wrong password", {"--repo", "/srv/restic", "--test", ",Fatal: wrong password or no key found,1"},
         "Fatal: wrong password or no key found\n", 3},
        {"no JSON", {"--repo", "/srv/restic", "--test", "total 5,,0"}, "No JSON object could be decoded.\n", 3},
    };
    for (const auto& c : cases) {
        if (c.out.empty()) {
            const auto run = harness::run_plugin(PLUGIN, c.args);
            EXPECT_EQ(run.code, 3) << c.name;
            EXPECT_NE(run.out.find("total_file_count"), std::string::npos) << c.name << run.out;
        } else {
            harness::check_case(PLUGIN, c);
        }
    }
}

// The figures of a real repository are restic's own, in each counting mode,
// and the filters reach restic.
TEST(SnaprepoUsage, RealRepository) {
    const auto& repo = harness::ResticRepo::shared();
    for (const std::string mode : {"restore-size", "files-by-contents", "raw-data"}) {
        const auto stats = nlohmann::json::parse(repo.restic({"--json", "--mode=" + mode, "stats"}));
        const auto run = harness::run_plugin(
            PLUGIN, {"--repo", repo.repo(), "--password-file", repo.password_file(), "--mode", mode});
        EXPECT_EQ(run.code, 0) << mode << run.out << run.err;
        EXPECT_NE(run.out.find(" size (total stats in " + mode + " mode over all snapshots)|"), std::string::npos)
            << run.out;
        EXPECT_TRUE(run.out.ends_with("|'total_path_matches'=" + stats["total_file_count"].dump() + ";;;0; 'total_size'=" +
                                      stats["total_size"].dump() + ";;;0;\n"))
            << mode << ": " << run.out;
    }
    const auto all = nlohmann::json::parse(repo.restic({"--json", "--mode=files-by-contents", "stats"}));
    const auto media = nlohmann::json::parse(
        repo.restic({"--json", "--mode=files-by-contents", "--path=" + repo.media(), "stats"}));
    ASSERT_LT(media["total_file_count"], all["total_file_count"]);
    const auto filtered = harness::run_plugin(PLUGIN, {"--repo", repo.repo(), "--password-file", repo.password_file(),
                                                       "--mode", "files-by-contents", "--path", repo.media()});
    EXPECT_NE(filtered.out.find("'total_path_matches'=" + media["total_file_count"].dump() + ";"), std::string::npos)
        << filtered.out;

    harness::TempDir dir;
    harness::check_case(PLUGIN, {"wrong password", {"--repo", repo.repo(), "--password-file", dir.write("pw", "no\n")},
                                 "Fatal: wrong password or no key found\n", 3});
}

}  // namespace
