// jdk-eol: judges the installed Java (Red Hat build of OpenJDK) release
// against its end-of-life date and tells of newer releases.
#include <algorithm>
#include <string>

#include "lib/frames/eol.hpp"

namespace {

namespace eol = lib::eol;

constexpr const char* VERSION = "2024031501";

// Java 8 writes 1.8.0_412.
void underscores_to_dots(eol::Found& found) { std::replace(found.version.begin(), found.version.end(), '_', '.'); }

constexpr eol::Deliverable ROW = {
    .name = "jdk-eol",
    .version = VERSION,
    .slug = "redhat-build-of-openjdk",
    .product = "Java (Red Hat build of OpenJDK)",
    .what = "the installed Java (Red Hat build of OpenJDK) release",
    .source = "`java -version`",
    .options = {eol::ExtraOption{"", "--path", eol::Field::Path, "The Java program to run.", "/usr/bin/java"}},
    // On stderr, in double quotes: openjdk version "17.0.11" 2024-04-16
    .commands = {eol::Command{{"{}", "-version"}, eol::Stream::Err, R"re("(.*)")re"}},
    .adjust = underscores_to_dots,
    .not_found = "Java `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol::run(ROW, argc, argv); }
