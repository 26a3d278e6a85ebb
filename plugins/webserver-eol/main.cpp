// webserver-eol: judges the installed Apache httpd release against its end-of-
// life date and tells of newer releases.
#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

constexpr eol::Deliverable ROW = {
    // "apache" is the product's slug at the end-of-life API and in the
    // built-in table alike. apache2 is asked only where httpd cannot be started.
    .name = "webserver-eol",
    .version = VERSION,
    .slug = "apache",
    .product = "Apache httpd",
    .what = "the installed Apache httpd release",
    .source = "`httpd -v`, or from `apache2 -v` where there is no httpd",
    .commands = {eol::Command{{"httpd", "-v"}, eol::Stream::Out, R"(/(\d+\.\d+\.\d+))"},
                 eol::Command{{"apache2", "-v"}, eol::Stream::Out, R"(/(\d+\.\d+\.\d+))"}},
    .fallback = eol::Fallback::NotStarted,
    .not_found = "Apache httpd not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
