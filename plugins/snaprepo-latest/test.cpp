#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/restic.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "snaprepo-latest";

std::string hostname() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::vector<std::string> repo_args(std::vector<std::string> more = {}) {
    const auto& repo = harness::ResticRepo::shared();
    std::vector<std::string> args{"--repo", repo.repo(), "--password-file", repo.password_file()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A snapshot time as restic writes it, `age` seconds before now, in a zone
// `offset_minutes` east of UTC.
std::string restic_time(long long age, int offset_minutes = 0) {
    const std::time_t at = std::time(nullptr) - age + offset_minutes * 60;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (offset_minutes == 0) return std::string(text) + ".123456789Z";
    const int abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{}.5{}{:02}:{:02}", text, offset_minutes < 0 ? '-' : '+', abs / 60, abs % 60);
}

// The wall-clock text the table shows for such a time.
std::string shown_time(const std::string& time) { return time.substr(0, 10) + " " + time.substr(11, 8); }

json snapshot(const std::string& id, const std::string& time, const std::string& path, json tags = nullptr) {
    json s = {{"time", time}, {"paths", {path}}, {"hostname", "backup01"}, {"short_id", id}};
    if (!tags.is_null()) s["tags"] = tags;
    return s;
}

std::vector<std::string> canned(const harness::TempDir& dir, const std::string& name, const json& answer,
                                std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--repo", "/srv/restic", "--test", dir.write(name, answer.dump()) + ",,0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A flat list of three snapshots (restic lists the oldest first), the newest
// 25 hours old: WARN from the newest alone, the table newest first, and only
// the newest row's age marked.
TEST(SnaprepoLatest, FlatListNewestTooOld) {
    harness::TempDir dir;
    const std::string t1 = restic_time(30 * 3600), t2 = restic_time(27 * 3600), t3 = restic_time(25 * 3600);
    const json answer = {snapshot("aaaa1111", t1, "/srv"), snapshot("bbbb2222", t2, "/srv", json{"daily"}),
                         snapshot("cccc3333", t3, "/srv", json{"daily", "manual"})};
    const std::string expected = fmt::format(
        "There are warnings.\n\n"
        "Latest snapshot 1D 1h ago [WARNING] ({}@backup01:/srv, ID cccc3333); 3 snapshots found\n\n"
        "Short ID ! Timestamp           ! Age             ! Host     ! Paths ! Tags         \n"
        "---------+---------------------+-----------------+----------+-------+--------------\n"
        "cccc3333 ! {} ! 1D 1h [WARNING] ! backup01 ! /srv  ! daily,manual \n"
        "bbbb2222 ! {} ! 1D 3h           ! backup01 ! /srv  ! daily        \n"
        "aaaa1111 ! {} ! 1D 6h           ! backup01 ! /srv  !|'snapshots'=3;;;0;\n",
        shown_time(t3), shown_time(t3), shown_time(t2), shown_time(t1));
    harness::check_case(PLUGIN, {"25 hours", canned(dir, "flat.json", answer, {"--lengthy", "--group-by="}),
                                 expected, 1});
}

// The state of a group follows the whole hours of its newest snapshot's age;
// the offset of a snapshot's time counts.
TEST(SnaprepoLatest, AgeInWholeHours) {
    struct Row {
        const char* name;
        long long age;
        int offset_minutes;
        std::vector<std::string> args;
        std::string first_line;
        int code;
    };
    const std::vector<Row> rows = {
        {"23 hours 59 minutes", 23 * 3600 + 59 * 60, 0, {}, "Everything is ok.", 0},
        {"24 whole hours", 24 * 3600, 0, {}, "There are warnings.", 1},
        {"no critical without --critical", 500 * 3600, 0, {}, "There are warnings.", 1},
        {"critical", 30 * 3600, 0, {"--critical", "30"}, "There are critical errors.", 2},
        {"2 hours old at +02:00", 2 * 3600, 120, {"--warning", "2"}, "There are warnings.", 1},
        {"fresh at +02:00", 3600, 120, {"--warning", "2"}, "Everything is ok.", 0},
        {"2 hours old at -05:30", 2 * 3600, -330, {"--warning", "2"}, "There are warnings.", 1},
    };
    harness::TempDir dir;
    for (const auto& row : rows) {
        const json answer = {snapshot("dddd4444", restic_time(row.age, row.offset_minutes), "/home")};
        const auto run = harness::run_plugin(PLUGIN, canned(dir, std::string(row.name) + ".json", answer, row.args));
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), row.first_line) << row.name << "\n" << run.out;
        EXPECT_EQ(run.code, row.code) << row.name;
    }
}

// Groups are reported in the answer's order; the worst group decides.
TEST(SnaprepoLatest, GroupedAnswer) {
    harness::TempDir dir;
    const std::string fresh = restic_time(2 * 3600 + 30 * 60), stale = restic_time(50 * 3600);
    const json answer = {
        {{"group_key", {{"hostname", "backup01"}, {"paths", {"/etc"}}, {"tags", nullptr}}},
         {"snapshots", {snapshot("eeee5555", fresh, "/etc")}}},
        {{"group_key", {{"hostname", "backup01"}, {"paths", {"/var"}}, {"tags", nullptr}}},
         {"snapshots", {snapshot("ffff6666", stale, "/var")}}},
    };
    const std::string expected = fmt::format(
        "There are warnings.\n\n"
        "Latest snapshot 2h 30m ago ({}@backup01:/etc, ID eeee5555); 1 snapshot found\n\n"
        "Short ID ! Timestamp           ! Age    ! Host     ! Paths \n"
        "---------+---------------------+--------+----------+-------\n"
        "eeee5555 ! {} ! 2h 30m ! backup01 ! /etc  \n\n\n"
        "Latest snapshot 2D 2h ago [WARNING] ({}@backup01:/var, ID ffff6666); 1 snapshot found\n\n"
        "Short ID ! Timestamp           ! Age             ! Host     ! Paths \n"
        "---------+---------------------+-----------------+----------+-------\n"
        "ffff6666 ! {} ! 2D 2h [WARNING] ! backup01 ! /var|'snapshots'=2;;;0;\n",
        shown_time(fresh), shown_time(fresh), shown_time(stale), shown_time(stale));
    harness::check_case(PLUGIN, {"two groups", canned(dir, "grouped.json", answer), expected, 1});
}

TEST(SnaprepoLatest, AnswersThatEndUnknown) {
    harness::TempDir dir;
    const std::vector<harness::Case> cases = {
        {"no JSON", {"--repo", "/srv/restic", "--test", dir.write("text", "Fatal: nope") + ",,0"},
         "No JSON object could be decoded.\n", 3},
        {"restic complains", {"--repo", "/srv/restic", "--test", "[],Fatal: repository is already locked,1"},
         "Fatal: repository is already locked\n", 3},
        // No command ran; the message shows the one that would have, its
        // credentials masked.
        {"nothing matches",
         {"--repo", "rest:https://backup:s3cret@restic.example:8000/host1", "--tag", "daily,weekly", "--test",
          dir.write("empty.json", "[]") + ",,0"},
         "No snapshots match your filter criteria. Called `restic --json "
         "--repo=rest:https://********@restic.example:8000/host1 --latest=3 --tag=daily,weekly "
         "--group-by=host,paths snapshots`\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    // Times that cannot be read are named on the status line, line breaks
    // written visibly.
    const harness::Case times[] = {
        {"short", canned(dir, "short.json", json::array({snapshot("1", "2024-01\nOK", "/")})),
         "std::invalid_argument: Snapshot time \"2024-01\\nOK\" cannot be read.\n", 3},
        {"not a time", canned(dir, "odd.json", json::array({snapshot("1", "2024-01-01\n10:00:00Z", "/")})),
         "std::invalid_argument: time data \"2024-01-01\\n10:00:00\" does not match format \"%Y-%m-%dT%H:%M:%S\"\n",
         3},
        {"offset", canned(dir, "offset.json", json::array({snapshot("1", "2024-01-01T10:00:00+01\n00", "/")})),
         "std::invalid_argument: Snapshot time \"2024-01-01T10:00:00+01\\n00\" has no readable offset.\n", 3},
    };
    for (const auto& c : times) harness::check_case(PLUGIN, c);
    const auto missing = harness::run_plugin(
        PLUGIN, canned(dir, "no-time.json", json::array({{{"paths", {"/"}}, {"hostname", "h"}, {"short_id", "1"}}})));
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("time"), std::string::npos) << missing.out;
}

// Against a real repository: restic groups by host and paths, the newest
// snapshot of each group leads, and the filters reach restic as given.
TEST(SnaprepoLatest, RealRepository) {
    const auto& repo = harness::ResticRepo::shared();
    const json listed = json::parse(repo.restic({"--json", "snapshots"}));
    ASSERT_EQ(listed.size(), 3u);
    const std::string first = listed[0]["short_id"], media = listed[1]["short_id"], newest = listed[2]["short_id"];

    const auto grouped = harness::run_plugin(PLUGIN, repo_args());
    EXPECT_EQ(grouped.code, 0) << grouped.out << grouped.err;
    EXPECT_TRUE(grouped.out.starts_with("Everything is ok.\n\nLatest snapshot ")) << grouped.out;
    // The docs group (two snapshots, the newer first) and the media group.
    const auto docs_part = grouped.out.find(fmt::format("@{}:{}, ID {}); 2 snapshots found", hostname(), repo.docs(), newest));
    const auto media_part = grouped.out.find(fmt::format("@{}:{}, ID {}); 1 snapshot found", hostname(), repo.media(), media));
    ASSERT_NE(docs_part, std::string::npos) << grouped.out;
    ASSERT_NE(media_part, std::string::npos) << grouped.out;
    EXPECT_LT(grouped.out.find("\n" + newest + " ! "), grouped.out.find("\n" + first + " ! "));
    EXPECT_TRUE(grouped.out.ends_with("|'snapshots'=3;;;0;\n")) << grouped.out;

    const auto tagged = harness::run_plugin(PLUGIN, repo_args({"--tag", "daily", "--group-by", "", "--latest", "1"}));
    EXPECT_EQ(tagged.code, 0) << tagged.out;
    EXPECT_NE(tagged.out.find(fmt::format(", ID {}); 1 snapshot found", newest)), std::string::npos) << tagged.out;

    harness::check_case(PLUGIN, {"other host", repo_args({"--host", "elsewhere", "--path", repo.docs()}),
                                 fmt::format("No snapshots match your filter criteria. Called `restic --json "
                                             "--repo={} --password-file={} --latest=3 --host=elsewhere --path={} "
                                             "--group-by=host,paths snapshots`\n",
                                             repo.repo(), repo.password_file(), repo.docs()),
                                 3});
}

TEST(SnaprepoLatest, RealRepositoryPassword) {
    const auto& repo = harness::ResticRepo::shared();
    harness::TempDir dir;
    harness::check_case(PLUGIN, {"wrong password",
                                 {"--repo", repo.repo(), "--password-file", dir.write("wrong", "guess\n")},
                                 "Fatal: wrong password or no key found\n", 3});
    // Without --password-file, restic takes the password from its environment.
    harness::RunOptions env;
    env.env = {{"RESTIC_PASSWORD", "correct horse"}};
    const auto from_env = harness::run_plugin(PLUGIN, {"--repo", repo.repo()}, env);
    EXPECT_EQ(from_env.code, 0) << from_env.out;
    EXPECT_TRUE(from_env.out.ends_with("|'snapshots'=3;;;0;\n")) << from_env.out;
}

}  // namespace
