// sqldb-eol: judges the installed MariaDB or MySQL release against its end-of-
// life date and tells of newer releases.
#include <string>

#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

// A MariaDB version text names its product; every "-MariaDB" goes
// before it is judged and shown.
void mariadb_or_mysql(eol::Found& found) {
    std::string& v = found.version;
    const bool mariadb = v.find("MariaDB") != std::string::npos;
    found.slug = mariadb ? "mariadb" : "mysql";
    found.product = mariadb ? "MariaDB" : "MySQL";
    for (size_t at; (at = v.find("-MariaDB")) != std::string::npos;) v.erase(at, 8);
}

constexpr eol::Deliverable ROW = {
    .name = "sqldb-eol",
    .version = VERSION,
    .slug = "mysql",
    .product = "MySQL",
    .what = "the installed MariaDB or MySQL release",
    .source = "`mysqld --version`, else from `mysql --version`",
    .commands = {eol::Command{{"mysqld", "--version"}, eol::Stream::Out, "Ver (.*?) "},
                 eol::Command{{"mysql", "--version"}, eol::Stream::Out, "(?i)b (.*?),"}},
    .fallback = eol::Fallback::NotStartedOrNoMatch,
    .adjust = mariadb_or_mysql,
    .not_found = "MariaDB/MySQL not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
