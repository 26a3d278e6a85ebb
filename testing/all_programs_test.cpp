// Conventions every built program keeps: --help and --version end with exit
// code 3 (the help with every default filled in), the version line has its
// fixed form, and an unknown option is refused with a message on stderr and
// exit code 3.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/run.hpp"

namespace {

class AllPrograms : public ::testing::TestWithParam<std::string> {};

TEST_P(AllPrograms, HelpExitsThreeWithUsageOnStdout) {
    for (const char* flag : {"--help", "-h"}) {
        auto r = harness::run_plugin(GetParam(), {flag});
        EXPECT_EQ(r.code, 3) << flag;
        EXPECT_EQ(r.out.rfind("usage: " + GetParam() + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("-V, --version"), std::string::npos);
        // A placeholder such as "%(default)s" that the parser did not fill in.
        EXPECT_EQ(r.out.find("%("), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_P(AllPrograms, VersionIsOneFixedLine) {
    for (const char* flag : {"--version", "-V", "--vers"}) {
        auto r = harness::run_plugin(GetParam(), {flag});
        EXPECT_EQ(r.code, 3) << flag;
        // diagcoding-probe's line has always read "by v<author>".
        const std::string head = GetParam() + ": v",
                          tail = std::string(" by ") + (GetParam() == "diagcoding-probe" ? "v" : "") +
                                 "Quorvane Monitoring Plugins\n";
        const bool shaped = r.out.size() == head.size() + 10 + tail.size() && r.out.starts_with(head) &&
                            r.out.ends_with(tail) &&
                            std::all_of(r.out.begin() + head.size(), r.out.begin() + head.size() + 10,
                                        [](char c) { return c >= '0' && c <= '9'; });
        EXPECT_TRUE(shaped) << r.out;
    }
}

TEST_P(AllPrograms, UnknownOptionIsRefused) {
    auto r = harness::run_plugin(GetParam(), {"--no-such-option-anywhere"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: " + GetParam()), std::string::npos) << r.err;
    // A program with required options names the missing ones first; that
    // refuses the command line just as well.
    const bool unrecognized =
        r.err.find("error: unrecognized arguments: --no-such-option-anywhere") != std::string::npos;
    const bool required =
        r.err.find("error: the following arguments are required: ") != std::string::npos;
    EXPECT_TRUE(unrecognized || required) << r.err;
}

// No program maps libcurl before it sends a request: not for its help, not
// for a command line it refuses. The dynamic loader names every library it
// maps when LD_DEBUG=files is set.
TEST_P(AllPrograms, MapsNoLibcurlWithoutARequest) {
    for (const char* arg : {"--help", "--no-such-option-anywhere"}) {
        auto r = harness::run_plugin(GetParam(), {arg}, {.env = {{"LD_DEBUG", "files"}}});
        EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << arg << "\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, AllPrograms, ::testing::ValuesIn(harness::programs()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
