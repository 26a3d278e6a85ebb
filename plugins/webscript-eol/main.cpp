// webscript-eol: judges the installed PHP release against its end-of-life date
// and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "webscript-eol",
    .version = VERSION,
    .slug = "php",
    .product = "PHP",
    .what = "the installed PHP release",
    .source = "`php --version`",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The PHP program to run.", "/usr/bin/php"}},
    .commands = {eol::Command{{"{}", "--version"}, eol::Stream::Out, R"( (\d+\.\d+\.\d+))"}},
    .not_found = "PHP `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
