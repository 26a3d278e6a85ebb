// jdk-eol: judges the installed Java (Red Hat build of OpenJDK) release
// against its end-of-life date and tells of newer releases.
#include <algorithm>

#include "lib/eol_plugin.hpp"

namespace {

using namespace lib::eol_plugin;

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Warns when the installed Java (Red Hat build of OpenJDK) release reaches its end of life "
    "(shifted by --offset-eol), and tells of newer major, minor and patch releases. The version "
    "comes from `java -version`.";

constexpr const char* DEFAULT_PATH = "/usr/bin/java";

constexpr ExtraOption OPTIONS[] = {{"", "--path", Field::PATH, "The Java program to run.", DEFAULT_PATH}};
// java writes its version to stderr, in double quotes: openjdk version "17.0.11" 2024-04-16
constexpr Command COMMANDS[] = {{{"{}", "-version"}, Stream::err, R"re("(.*)")re"}};

// Java 8 writes 1.8.0_412.
void adjust(Found& found) { std::replace(found.version.begin(), found.version.end(), '_', '.'); }

constexpr Deliverable DELIVERABLE{
    .name = "jdk-eol",
    .version = VERSION,
    .description = DESCRIPTION,
    .slug = "redhat-build-of-openjdk",
    .product = "Java (Red Hat build of OpenJDK)",
    .options = OPTIONS,
    .commands = COMMANDS,
    .adjust = adjust,
    .not_found = "Java `{}` not found.",
};

}  // namespace

int main(int argc, char** argv) { return lib::eol_plugin::run(DELIVERABLE, argc, argv); }
