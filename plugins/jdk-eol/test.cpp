// jdk-eol against stub java programs, which write their version to stderr
// as java does.
#include <gtest/gtest.h>

#include <string>

#include "testing/eol.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

constexpr const char* PLUGIN = "jdk-eol";

TEST(JdkEol, VersionBetweenTheQuotesOnStderr) {
    harness::EolSetup eol;
    const std::string java17 = eol.stub("java17",
                                        "[ \"$1\" = -version ] || exit 1\n"
                                        "echo 'Picked up JAVA_TOOL_OPTIONS: -Xmx1g' >&2\n"
                                        "echo 'openjdk version \"17.0.11\" 2024-04-16 LTS' >&2\n"
                                        "echo 'OpenJDK Runtime Environment (Red_Hat-17.0.11.0.9-1) (build 17.0.11+9-LTS)' >&2\n");
    const std::string stdout_only = eol.stub("stdout", "echo 'openjdk version \"17.0.11\" 2024-04-16'\n");
    const std::string java8 = eol.stub("java8", "echo 'openjdk version \"1.8.0_412\"' >&2\n");
    eol.seed("redhat-build-of-openjdk", R"([
        {"cycle": "21", "eol": "2999-12-31", "latest": "21.0.3.0.9-1"},
        {"cycle": "17", "eol": "2999-10-31", "latest": "17.0.11.0.9-3"},
        {"cycle": "8", "eol": "2999-11-30", "latest": "1.8.0.412.b08-2"}])");
    const Case cases[] = {
        {"java 17",
         {"--path", java17},
         "Java (Red Hat build of OpenJDK) v17.0.11 (EOL 2999-10-31 -30d, major 21.0.3.0.9-1 available)|'jdk-eol'=17.011;;;0;\n",
         0},
        {"java 8 has no cycle 1",
         {"--path", java8},
         "Java (Red Hat build of OpenJDK) v1.8.0.412 (version 1.8.0.412 unknown)|'jdk-eol'=1.80412;;;0;\n",
         3},
        {"stdout is not read", {"--path", stdout_only}, "Java `" + stdout_only + "` not found.\n", 3},
        {"missing program", {"--path", "/nonexistent/java"}, "Java `/nonexistent/java` not found.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c, eol.options());
}

}  // namespace
