#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

// Backups are judged by their age, so each answer is written for the moment
// of the test: "{n}h" in a line stands for the epoch milliseconds n hours
// ago (n may be negative: a start in the future). Lines of minutes more than
// a whole hour keep the shown age ("2h 30m") the same even when the run
// takes a few seconds. Runs see UTC, the harness's time zone, and so does
// at().
struct Answer {
    long long now = ::time(nullptr);
    std::string text;
    std::string at(double hours) const {
        const std::time_t t = now - static_cast<long long>(hours * 3600);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
        return buf;
    }
    std::string ms(double hours) const {
        return std::to_string((now - static_cast<long long>(hours * 3600)) * 1000 + 123);
    }
};

harness::RunResult check(const harness::TempDir& dir, const std::string& answer,
                         std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--test", dir.write("answer", answer) + ",,0"});
    return harness::run_plugin("pbx-backups", more);
}

TEST(PbxBackups, NewestBackupByAgeAndResult) {
    harness::TempDir dir;
    const Answer a;
    // The newest line comes second; a start of 0 or below is never chosen;
    // the section is followed by another one, and its last line still
    // counts whole.
    const std::string backups = fmt::format(
        "<<<starface_backups>>>\nftp02 {} successful\nnas01 {} {{}}\nnas03 0 successful\n"
        "nas04 -5 successful\n<<<starface_database>>>\nopened_connections 1\n",
        a.ms(48), a.ms(2.5));
    struct Case {
        const char* name;
        std::string result;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    const std::string recent = "Last Backup to nas01 at " + a.at(2.5) + " (2h 30m ago)";
    const Case cases[] = {
        {"recent and successful", "successful", {}, recent + " was successful.\n", 0},
        {"a failure", "failed", {}, recent + " failed (failed) [WARNING].\n", 1},
        // Only the exact word counts as success.
        {"unsuccessful", "unsuccessful", {}, recent + " failed (unsuccessful) [WARNING].\n", 1},
        {"Successful", "Successful", {}, recent + " failed (Successful) [WARNING].\n", 1},
        {"too old for the warning", "successful", {"-w", "2"},
         recent.substr(0, recent.size() - 1) + " [WARNING]) was successful.\n", 1},
        {"too old for both", "unsuccessful", {"-w", "1", "--critical", "2"},
         recent.substr(0, recent.size() - 1) + " [CRITICAL]) failed (unsuccessful) [WARNING].\n", 2},
        {"always ok", "unsuccessful", {"-w", "1", "-c", "2", "--always-ok"},
         recent.substr(0, recent.size() - 1) + " [CRITICAL]) failed (unsuccessful) [WARNING]. (always ok)\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check(dir, fmt::format(fmt::runtime(backups), c.result), c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, "");
    }
}

TEST(PbxBackups, AgeAloneNeverGoesBeyondWarningWithoutCritical) {
    harness::TempDir dir;
    const Answer a;
    auto r = check(dir, fmt::format("<<<starface_backups>>>\nnas01 {} successful\n", a.ms(24 * 400)));
    EXPECT_EQ(r.out, "Last Backup to nas01 at " + a.at(24 * 400) + " (1Y 1M ago [WARNING]) was successful.\n");
    EXPECT_EQ(r.code, 1);
}

TEST(PbxBackups, OfEqualStartsTheFirstIsReported) {
    harness::TempDir dir;
    const Answer a;
    auto r = check(dir, fmt::format("<<<starface_backups>>>\nnas01 {0} successful\nnas02 {0} failed\n"
                                    "nas03 {1} failed\n",
                                    a.ms(3.25), a.ms(5.5)));
    EXPECT_EQ(r.out, "Last Backup to nas01 at " + a.at(3.25) + " (3h 15m ago) was successful.\n");
    EXPECT_EQ(r.code, 0);
}

TEST(PbxBackups, AnswersWithoutAUsableBackupEndUnknown) {
    harness::TempDir dir;
    const std::string none =
        "The PBX's answer has no backup with a start time in section \"starface_backups\".\n";
    const struct {
        const char* name;
        std::string answer;
        std::string out;
    } cases[] = {
        {"no section", "<<<starface>>>\nowner x\n", "The PBX's answer has no section \"starface_backups\".\n"},
        {"no lines", "<<<starface_backups>>>\n\n<<<starface>>>\n", none},
        {"only starts of 0 and below", "<<<starface_backups>>>\nnas01 0 successful\nnas02 -1 successful\n",
         none},
        {"a line without result", "<<<starface_backups>>>\nnas01 1710000000000\n",
         "std::invalid_argument: Expected target, start and result in the backup line \"nas01 "
         "1710000000000\"\n"},
        {"a start that is no number", "<<<starface_backups>>>\nnas01 yesterday successful\n",
         "std::invalid_argument: The backup's start is not a number: \"yesterday\"\n"},
        {"a start beyond any calendar", "<<<starface_backups>>>\nnas01 1e300 successful\n",
         "std::invalid_argument: The backup's start is no time: \"1e300\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check(dir, c.answer);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 3);
    }
}

}  // namespace
