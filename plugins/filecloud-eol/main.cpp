// filecloud-eol: judges the Nextcloud release of an installation against its
// end-of-life date and tells of newer releases.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/base.hpp"
#include "lib/eol_plugin.hpp"
#include "lib/jsonpath.hpp"
#include "lib/shell.hpp"
#include "lib/txt.hpp"

#include <fmt/format.h>

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the Nextcloud release of an installation reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "`occ config:list`, run through sudo as the owner of config/config.php.";

constexpr const char* DEFAULT_PATH = "/var/www/html/nextcloud";

constexpr ExtraOption OPTIONS[] = {
    {"", "--path", Field::PATH, "The directory of the Nextcloud installation.", DEFAULT_PATH}};

// The numeric user id of the file's owner.
lib::Result<unsigned> get_owner(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        return lib::fail(fmt::format("I/O error \"{}\" while reading the owner of {}", std::strerror(errno), file));
    return lib::ok(static_cast<unsigned>(st.st_uid));
}

// The version occ reports, run as the owner of the Nextcloud configuration.
std::string run_occ(const Options& args) {
    const unsigned uid = lib::base::coe(get_owner(args.PATH + "/config/config.php"));
    const auto result = lib::base::coe(lib::shell::shell_exec(
        {"sudo", "-u", fmt::format("#{}", uid), args.PATH + "/occ", "config:list"}));
    if (!result.err.empty()) lib::base::cu(result.err);
    const auto config = nlohmann::ordered_json::parse(result.out, nullptr, false);
    if (config.is_discarded()) lib::base::cu("ValueError: No JSON object could be decoded");
    return lib::txt::json2str(lib::jsonpath::get(config, "system.version"));
}

constexpr Deliverable DELIVERABLE{
    .name = "filecloud-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "nextcloud",
    .product = "Nextcloud",
    .options = OPTIONS,
    .find = run_occ,
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
