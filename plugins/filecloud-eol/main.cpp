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

// The numeric user id of the file's owner.
lib::Result<unsigned> get_owner(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        return lib::fail(fmt::format("I/O error \"{}\" while reading the owner of {}", std::strerror(errno), file));
    return lib::ok(static_cast<unsigned>(st.st_uid));
}

// The version occ reports, run as the owner of the Nextcloud
// configuration.
std::string run_occ(const eol::Options& args) {
    const unsigned uid = lib::base::coe(get_owner(args.PATH + "/config/config.php"));
    const auto result = lib::base::coe(
        lib::shell::shell_exec({"sudo", "-u", fmt::format("#{}", uid), args.PATH + "/occ", "config:list"}));
    if (!result.err.empty()) lib::base::cu(result.err);
    const auto config = nlohmann::ordered_json::parse(result.out, nullptr, false);
    if (config.is_discarded()) lib::base::cu("ValueError: No JSON object could be decoded");
    return lib::txt::json2str(lib::jsonpath::get(config, "system.version"));
}

constexpr eol::Deliverable ROW = {
    .name = "filecloud-eol",
    .version = VERSION,
    .slug = "nextcloud",
    .product = "Nextcloud",
    .what = "the Nextcloud release of an installation",
    .source = "`occ config:list`, run through sudo as the owner of config/config.php",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The directory of the Nextcloud installation.",
                            "/var/www/html/nextcloud"}},
    .find = run_occ,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
