// searchsrv-eol: judges the installed Apache Solr release against its end-of-
// life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "searchsrv-eol",
    .version = VERSION,
    .slug = "solr",
    .product = "Apache Solr",
    .what = "the installed Apache Solr release",
    .source = "`solr version`",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The Solr control script to run.", "/opt/solr/bin/solr"}},
    .commands = {eol::Command{{"{}", "version"}, eol::Stream::Out, R"((\d+\.\d+\.\d+))"}},
    .not_found = "Apache Solr `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
