// interpreter-eol: judges the installed Python release against its end-of-life
// date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "interpreter-eol",
    .version = VERSION,
    .slug = "python",
    .product = "Python",
    .what = "the installed Python release",
    .source = "`python3 --version`",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The Python interpreter to run.", "/usr/bin/python3"}},
    .commands = {eol::Command{{"{}", "--version"}, eol::Stream::Out, R"(Python (\d+\.\d+\.\d+))"}},
    .not_found = "Python `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
