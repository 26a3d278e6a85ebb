// sqldb-eol: judges the installed MariaDB or MySQL release against its
// end-of-life date and tells of newer releases.
#include <string>

#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed MariaDB or MySQL release reaches its end of life (shifted by "
    "--offset-eol), and tells of newer major, minor and patch releases. The version comes from "
    "`mysqld --version`, else from `mysql --version`.";

// The client is asked when the server cannot be started or tells no version.
constexpr Command COMMANDS[] = {
    {{"mysqld", "--version"}, Stream::out, "Ver (.*?) "},
    {{"mysql", "--version"}, Stream::out, "(?i)b (.*?),"},
};

// A MariaDB version text names its product; every "-MariaDB" goes before it
// is judged and shown.
void adjust(Found& found) {
    std::string& v = found.version;
    const bool mariadb = v.find("MariaDB") != std::string::npos;
    found.slug = mariadb ? "mariadb" : "mysql";
    found.product = mariadb ? "MariaDB" : "MySQL";
    for (size_t at; (at = v.find("-MariaDB")) != std::string::npos;) v.erase(at, 8);
}

constexpr Deliverable DELIVERABLE{
    .name = "sqldb-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "mysql",
    .product = "MySQL",
    .commands = COMMANDS,
    .fallback = Fallback::not_started_or_no_match,
    .adjust = adjust,
    .not_found = "MariaDB/MySQL not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
