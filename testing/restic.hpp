// Shared by the tests of the restic plugins: a real restic repository made
// with Debian's restic in a temporary directory, once per test process.
// It holds three snapshots of this host, oldest first:
//   1  <root>/data/docs   tags "daily"
//   2  <root>/data/media  no tags
//   3  <root>/data/docs   tags "daily", "manual" (a file more)
// The password is in password_file(); restic's own answers (snapshot ids,
// statistics) are read with restic() for comparison.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace harness {

class ResticRepo {
public:
    static const ResticRepo& shared() {
        static const ResticRepo repo;
        return repo;
    }

    [[nodiscard]] const std::string& root() const { return dir_.path(); }
    [[nodiscard]] std::string repo() const { return root() + "/repo"; }
    [[nodiscard]] std::string password_file() const { return root() + "/password"; }
    [[nodiscard]] std::string docs() const { return root() + "/data/docs"; }
    [[nodiscard]] std::string media() const { return root() + "/data/media"; }

    // restic with --repo and --password-file of this repository, then `args`;
    // throws unless it exits 0.
    [[nodiscard]] std::string restic(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--repo=" + repo(), "--password-file=" + password_file()});
        const auto run = harness::run("/usr/bin/restic", args);
        if (run.code != 0) throw std::runtime_error("restic failed: " + run.err);
        return run.out;
    }

    // A copy of the repository with one data pack cut short, which "restic
    // check" reports.
    [[nodiscard]] std::string damaged_copy(const TempDir& into) const {
        const std::string copy = into.path() + "/damaged";
        const auto run = harness::run(
            "/bin/sh", {"-c", "set -e; cp -a \"$1\" \"$2\"; pack=$(find \"$2/data\" -type f | sort | head -n 1); "
                              "chmod u+w \"$pack\"; truncate -s 20 \"$pack\"",
                        "sh", repo(), copy});
        if (run.code != 0) throw std::runtime_error("cannot damage the copy: " + run.err);
        return copy;
    }

private:
    ResticRepo() {
        dir_.write("password", "correct horse\n", 0600);
        dir_.write("data/docs/report.txt", "quarterly figures\n");
        dir_.write("data/media/clip.bin", std::string(4096, 'x'));
        const auto init = harness::run("/usr/bin/restic", {"init", "--repo=" + repo(), "--password-file=" + password_file()});
        if (init.code != 0) throw std::runtime_error("restic init failed: " + init.err);
        (void)restic({"backup", "--tag=daily", docs()});
        (void)restic({"backup", media()});
        dir_.write("data/docs/notes.txt", "more\n");
        (void)restic({"backup", "--tag=daily,manual", docs()});
    }

    TempDir dir_;
};

}  // namespace harness
