// deptool-eol: judges the installed composer release against its end-of-life
// date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "deptool-eol",
    .version = VERSION,
    .slug = "composer",
    .product = "composer",
    .what = "the installed composer release",
    .source = "`composer --version`",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The composer program to run.", "/usr/bin/composer"}},
    .commands = {eol::Command{{"{}", "--version"}, eol::Stream::Out, R"(n (\d+\.\d+\.?\d*))"}},
    .not_found = "composer `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
