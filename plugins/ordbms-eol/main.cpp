// ordbms-eol: judges the release of the local PostgreSQL server against its
// end-of-life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "ordbms-eol",
    .version = VERSION,
    .slug = "postgresql",
    .product = "PostgreSQL",
    .what = "the PostgreSQL release",
    .source = "`psql --command='SELECT version();'` (major and minor only)",
    .options = {eol::ExtraOption{"", "--username", eol::Field::Username, "The PostgreSQL user name given to psql.",
                            "postgres"}},
    .commands = {eol::Command{{"psql", "--username={}", "--command=SELECT version();"}, eol::Stream::Out,
                         R"(L (\d+\.\d+))"}},
    .not_found = "PostgreSQL not found or unable to fetch version information.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
