/*
 * Runs the built plugin on backup logs placed where it expects them and compares its output and
 * exit code. Most tests write a log by hand with times relative to now and bind its directory over
 * /var/log for the run. The last test makes a real Borg repository, lets a shell script back it up
 * and write the log, and runs the plugin before and during a real mount. It needs a usable
 * /dev/fuse and is skipped where that cannot be opened.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "archiver-lastrun";

// A time `ago` seconds before now as the backup script writes it, in UTC
// (the zone of the runs).
std::string local_time(long long ago) {
    // Times are taken relative to the clock, because the plugin measures the age of the run
    // against the current time and a fixed date would soon be too old.
    const std::time_t at = std::time(nullptr) - ago;
    std::tm tm{};
    gmtime_r(&at, &tm);
    // The format gives 19 characters and a terminator, so 32 bytes are enough.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Runs the plugin with `log` as /var/log/borg/borg.log (none when null).
harness::RunResult with_log(const harness::TempDir& dir, const std::string* log, std::vector<std::string> args = {}) {
    // A null pointer leaves the file out, while a pointer to an empty string creates an empty
    // file. UnreadableLogs needs both.
    if (log) dir.write("borg/borg.log", *log);
    harness::RunOptions options;
    // Inside the run the directory appears as /var/log, so the file written above is found at the
    // plugin's fixed path. The caller's directory has to live until the run is over.
    options.binds = {{dir.path(), "/var/log"}};
    return harness::run_plugin(PLUGIN, args, options);
}

// Writes the lines in the order the backup script does, with the end last. The "Repository" line
// stands for other output in the log, which the plugin has to skip although it also has a ": ".
std::string log_of(const std::string& start, const std::string& end, const std::string& create,
                   const std::string& prune) {
    return fmt::format("start: {}\nRepository: /srv/borg\ncreate_retc: {}\nprune_retc: {}\nend: {}\n", start,
                       create, prune, end);
}

TEST(ArchiverLastrun, LastRunJudged) {
    // Start and end are one hour apart, so the run takes 1h and the perfdata shows 3600.0s. The
    // second pair below is 24 hours older, which puts its start past the default limit of 24
    // hours.
    const std::string start = local_time(2 * 3600), end = local_time(3600);
    const std::string took = fmt::format("Last Backup started {}, ended {}, took 1h.\n", start, end);
    const std::string old_start = local_time(26 * 3600), old_end = local_time(25 * 3600);
    const std::string old = fmt::format("Last Backup started {}, ended {}, took 1h.\n", old_start, old_end);
    // A template with two places for the return codes. As it is no compile-time constant, each use
    // has to wrap it in fmt::runtime.
    const std::string perfdata = "|'create_retc'={};1;2;0; 'prune_retc'={};1;2;0; 'duration'=3600.0s;;;0;\n";
    struct Row {
        const char* name;
        std::string log;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    // An empty state leaves "State: " with a blank inside the message, but at its end, before the
    // perfdata, the blank is gone. In the critical row, age (26 hours against 25) outweighs the
    // create code of 2, both in the exit code and in the opening sentence. The row with two logs
    // joined shows that the later run replaces the older, failed one.
    const std::vector<Row> rows = {
        {"clean run", log_of(start, end, "0", "0"), {},
         took + "* Create retc: 0, State: \n* Prune retc: 0, State:" + fmt::format(fmt::runtime(perfdata), 0, 0), 0},
        {"warnings of create are fine", log_of(start, end, "1", "0"), {},
         took + "* Create retc: 1, State: \n* Prune retc: 0, State:" + fmt::format(fmt::runtime(perfdata), 1, 0), 0},
        {"create failed", log_of(start, end, "2", "0"), {},
         "One or more errors. " + took + "* Create retc: 2, State: [WARNING]\n* Prune retc: 0, State:" +
             fmt::format(fmt::runtime(perfdata), 2, 0),
         1},
        {"prune failed", log_of(start, end, "0", "3"), {},
         "One or more errors. " + took + "* Create retc: 0, State: \n* Prune retc: 3, State: [WARNING]" +
             fmt::format(fmt::runtime(perfdata), 0, 3),
         1},
        {"too long ago", log_of(old_start, old_end, "0", "0"), {},
         "Last backup is too long ago. " + old + "* Create retc: 0, State: \n* Prune retc: 0, State:" +
             fmt::format(fmt::runtime(perfdata), 0, 0),
         1},
        {"too long ago, critical", log_of(old_start, old_end, "2", "0"), {"--critical", "25"},
         "Last backup is too long ago. " + old + "* Create retc: 2, State: [WARNING]\n* Prune retc: 0, State:" +
             fmt::format(fmt::runtime(perfdata), 2, 0),
         2},
        {"the last lines win", log_of(old_start, old_end, "2", "2") + log_of(start, end, "0", "0"), {},
         took + "* Create retc: 0, State: \n* Prune retc: 0, State:" + fmt::format(fmt::runtime(perfdata), 0, 0), 0},
        {"a value missing", "start: " + start + "\ncreate_retc: 0\nend: " + end + "\n", {},
         "Could not find all expected values in the logfile.\n", 3},
    };
    for (const auto& row : rows) {
        // A new directory for each row, so that no row can read the log of the one before.
        harness::TempDir dir;
        const auto run = with_log(dir, &row.log, row.args);
        harness::check_case(run, {row.name, {}, row.out, row.code});
    }
}

TEST(ArchiverLastrun, UnreadableLogs) {
    const std::string missing = "Logfile /var/log/borg/borg.log not found or empty.\n";
    harness::TempDir none;
    harness::check_case(with_log(none, nullptr), {"no log", {}, missing, 3});
    harness::TempDir empty;
    const std::string nothing;
    harness::check_case(with_log(empty, &nothing), {"empty log", {}, missing, 3});
    // The first log has a start that is no time, the second a return code that is no number. The
    // wording of the error is left open, and only code 3 and some output are required.
    for (const std::string log : {log_of("yesterday", local_time(0), "0", "0"),
                                  log_of(local_time(60), local_time(0), "ok", "0")}) {
        harness::TempDir dir;
        const auto run = with_log(dir, &log);
        EXPECT_EQ(run.code, 3) << log << run.out;
        EXPECT_FALSE(run.out.empty());
    }
}

// A real Borg repository, a backup script that logs its run the way the
// plugin reads it, and a real "borg mount" (FUSE, through pyfuse3 as
// tools/deps installs it) on an empty directory in the run's own mount
// namespace with the script's log directory bound over /var/log.
TEST(ArchiverLastrun, RealBorg) {
    // A machine whose kernel has FUSE but whose /dev lacks the node (a
    // container's) gets it made. Only where the kernel or the container's
    // device rules refuse FUSE, which no package can change, the test has
    // no mount to see, and says why.
    if (access("/dev/fuse", F_OK) != 0) (void)mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
    // Opening the device is the real test, because the node can exist and still be refused.
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "FUSE is refused here: /dev/fuse cannot be opened: " << std::strerror(errno);
    close(fuse);
    harness::TempDir dir;
    dir.write("data/file.txt", "payload\n");
    // The first echo uses ">" and starts the log anew, the later ones append. Borg's own output
    // goes into the same file, so the plugin has to pick its lines out of real output. Each "$?"
    // has to follow its borg command directly, or it would hold the code of something else. Mode
    // 0755 lets the script be executed by its path.
    const std::string wrapper = dir.write("backup.sh", R"SH(#!/bin/sh
# A backup script as admins write them: log start, the return codes and end.
log=/var/log/borg/borg.log
mkdir -p /var/log/borg
export BORG_REPO="$1" BORG_PASSPHRASE= BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
echo "start: $(date '+%Y-%m-%d %H:%M:%S')" > "$log"
borg create --stats "::run-{now}" "$2" >> "$log" 2>&1
echo "create_retc: $?" >> "$log"
borg prune --keep-daily 7 >> "$log" 2>&1
echo "prune_retc: $?" >> "$log"
echo "end: $(date '+%Y-%m-%d %H:%M:%S')" >> "$log"
)SH", 0755);
    const std::string repo = dir.path() + "/repo";
    // The repository is unencrypted, which is why the scripts set the variable that accepts access
    // to an unknown one. Without it, Borg would ask and wait for an answer.
    const auto init = harness::run("/usr/bin/borg", {"init", "--encryption=none", repo});
    ASSERT_EQ(init.code, 0) << init.err;

    harness::TempDir logs;
    // Borg needs an existing directory to mount on.
    ASSERT_EQ(mkdir((dir.path() + "/mnt").c_str(), 0755), 0);
    const std::string plugin = harness::bin_path(PLUGIN);
    // The arguments are $1 the backup script, $2 the repository, $3 the data, $4 the plugin and $5
    // the mount point. "|| echo" records the plugin's exit code and also keeps "set -e" from
    // ending the script on a warning, which would skip the umount.
    const std::string script =
        "set -e; \"$1\" \"$2\" \"$3\"; export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_FUSE_IMPL=pyfuse3; "
        "\"$4\" || echo \"exit $?\"; borg mount \"$2\" \"$5\"; \"$4\" || echo \"exit $?\"; borg umount \"$5\"";
    harness::RunOptions options;
    options.binds = {{logs.path(), "/var/log"}};
    // Backup, mount and both plugin runs share one shell, so the plugin sees the mount in its own
    // mount table. The "sh" after the script fills $0, which makes the wrapper $1.
    const auto run = harness::run("/bin/sh", {"-c", script, "sh", wrapper, repo, dir.path() + "/data", plugin,
                                              dir.path() + "/mnt"},
                                  options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The run as logged, then the same run while an archive is mounted.
    EXPECT_TRUE(run.out.starts_with("Last Backup started ")) << run.out;
    // The expected text stops at the duration, which depends on how long the real backup took.
    EXPECT_NE(run.out.find("* Create retc: 0, State: \n* Prune retc: 0, State:|'create_retc'=0;1;2;0; "
                           "'prune_retc'=0;1;2;0; 'duration'="),
              std::string::npos)
        << run.out;
    // This is the line from /proc/mounts: source "borgfs", the mount point, then the type.
    EXPECT_NE(run.out.find("\nThere are active borg mounts.\n\n* borgfs " + dir.path() + "/mnt fuse"),
              std::string::npos)
        << run.out;
    // The second plugin run warned with code 1, and nothing was printed after it, so the umount
    // was quiet.
    EXPECT_TRUE(run.out.ends_with("\nexit 1\n")) << run.out;
}

}  // namespace
