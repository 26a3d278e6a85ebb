// filecloud-eol: judges the Nextcloud release of an installation against its
// end-of-life date and tells of newer releases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/fd.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/result.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/eol.hpp"
#include "lib/io/shell.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

using lib::fd::Fd;

// The numeric user id of the owner of <path>/config/config.php, read from
// the file as it is opened below the installation, one name after the
// other, so that no later lookup by name can see another file: a symbolic
// link at config or config.php is refused (whoever owns the tree could point
// it at another user's files and so have occ, which that owner can rewrite,
// run as that user), and so is a file that belongs to neither the owner of
// its directory nor root's directory (a hard link to another user's file).
lib::Result<unsigned> get_owner(const std::string& path) {
    const std::string shown = lib::txt::printable_whole(path);
    const std::string config = shown + "/config/config.php";
    const auto io_error = [&] {
        return lib::fail(fmt::format("I/O error \"{}\" while reading the owner of {}", std::strerror(errno), config));
    };
    Fd installation{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!installation.open()) return io_error();
    struct stat directory {}, file {};
    Fd folder{::openat(installation.get(), "config", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!folder.open() || ::fstat(folder.get(), &directory) != 0) return io_error();
    if (S_ISLNK(directory.st_mode))
        return lib::fail(fmt::format("{}/config is a symbolic link; occ is not run", shown));
    Fd opened{::openat(folder.get(), "config.php", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!opened.open() || ::fstat(opened.get(), &file) != 0) return io_error();
    if (S_ISLNK(file.st_mode)) return lib::fail(fmt::format("{} is a symbolic link; occ is not run", config));
    if (directory.st_uid != file.st_uid && directory.st_uid != 0)
        return lib::fail(fmt::format("{} belongs to user {}, its directory to user {}; occ is not run", config,
                                     file.st_uid, directory.st_uid));
    return lib::ok(static_cast<unsigned>(file.st_uid));
}

// The version occ reports, run as the owner of the Nextcloud
// configuration (never as root).
std::string run_occ(const eol::Options& args) {
    const std::string config = lib::txt::printable_whole(args.PATH + "/config/config.php");
    const unsigned uid = lib::base::coe(get_owner(args.PATH));
    // The tree's owner may change occ at will: root never runs it.
    if (uid == 0) lib::base::cu(fmt::format("{} is owned by root; occ is never run as root", config));
    const auto result = lib::base::coe(
        lib::shell::shell_exec({"sudo", "-u", fmt::format("#{}", uid), args.PATH + "/occ", "config:list"}));
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));
    const auto answer = lib::jsonpath::parse(result.out);
    if (!answer) lib::base::cu("ValueError: No JSON object could be decoded");
    return lib::txt::json2str(lib::jsonpath::get(*answer, "system.version"));
}

constexpr eol::Deliverable ROW = {
    .name = "filecloud-eol",
    .version = VERSION,
    .slug = "nextcloud",
    .product = "Nextcloud",
    .what = "the Nextcloud release of an installation",
    .source = "`occ config:list`, run through sudo as the owner of config/config.php (never as root)",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The directory of the Nextcloud installation.",
                            "/var/www/html/nextcloud"}},
    .find = run_occ,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
