// filecloud-eol: judges the Nextcloud release of an installation against its
// end-of-life date and tells of newer releases.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/result.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/eol.hpp"
#include "lib/io/shell.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

// The numeric user id of the file's owner, read from the file itself: a
// symbolic link there is refused, since whoever owns the tree could point it
// at a file of root's and so have occ run as root.
lib::Result<unsigned> get_owner(const std::string& file) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0)
        return lib::fail(fmt::format("I/O error \"{}\" while reading the owner of {}", std::strerror(errno), file));
    if (S_ISLNK(st.st_mode)) return lib::fail(fmt::format("{} is a symbolic link; occ is not run", file));
    return lib::ok(static_cast<unsigned>(st.st_uid));
}

// The version occ reports, run as the owner of the Nextcloud
// configuration (never as root).
std::string run_occ(const eol::Options& args) {
    const std::string config = args.PATH + "/config/config.php";
    const unsigned uid = lib::base::coe(get_owner(config));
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
