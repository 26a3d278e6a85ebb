// mta-eol: judges the installed Postfix release against its end-of-life date
// and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    .name = "mta-eol",
    .version = VERSION,
    .slug = "postfix",
    .product = "Postfix",
    .what = "the installed Postfix release",
    .source = "`postconf -d mail_version`",
    .commands = {eol::Command{{"postconf", "-d", "mail_version"}, eol::Stream::Out, R"(= ([\d\.]+))"}},
    .not_found = "Postfix not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
