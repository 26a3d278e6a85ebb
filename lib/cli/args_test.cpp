#include "lib/cli/args.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace lib::args;

TEST(Csv, SplitsAtEveryCommaAndStrips) {
    EXPECT_EQ(csv("a, b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(csv(""), (std::vector<std::string>{""}));
    EXPECT_EQ(csv(" x "), (std::vector<std::string>{"x"}));
    EXPECT_EQ(csv("out.txt,,0"), (std::vector<std::string>{"out.txt", "", "0"}));
}

TEST(OrNone, NoneInAnyCaseIsAbsent) {
    for (const char* none : {"none", "NONE", "None", "nOnE"}) {
        EXPECT_EQ(int_or_none(none), std::nullopt);
        EXPECT_EQ(float_or_none(none), std::nullopt);
        EXPECT_EQ(str_or_none(none), std::nullopt);
        EXPECT_EQ(range_or_none(none), std::nullopt);
    }
    EXPECT_EQ(int_or_none("-12"), -12);
    EXPECT_EQ(float_or_none("2.5"), 2.5);
    EXPECT_EQ(str_or_none("nonesuch"), "nonesuch");
    EXPECT_EQ(range_or_none("@-5:5"), "@-5:5");
    EXPECT_THROW((void)int_or_none("1.5"), std::exception);
    EXPECT_THROW((void)float_or_none("x"), std::exception);
}

TEST(NumberUnitMethod, DiskSpaceThresholdForms) {
    const std::pair<const char*, NumberUnitMethod> cases[] = {
        {"95", {"95", "%", "USED"}},
        {"9.5M", {"9.5", "M", "USED"}},
        {"95%USED", {"95", "%", "USED"}},
        {"5FREE", {"5", "%", "FREE"}},
        {"9.5GFREE", {"9.5", "G", "FREE"}},
        {"9.5gfree", {"9.5", "G", "FREE"}},
        {"FREE", {"FREE", "%", "USED"}},
        {"5X", {"5", "%", "USED"}},
        {"10tused", {"10", "T", "USED"}},
        {".5P", {".5", "P", "USED"}},
        {"7Kfre", {"7", "K", "USED"}},
    };
    for (const auto& [arg, expected] : cases) EXPECT_EQ(number_unit_method(arg), expected) << arg;
    EXPECT_EQ(number_unit_method("80", "g", "free"), (NumberUnitMethod{"80", "G", "FREE"}));
}

// A size the byte count cannot hold would wrap to a threshold that is
// always or never reached: it is refused, percentages of any size are not.
TEST(NumberUnitMethod, SizesBeyondTheRangeAreRefused) {
    EXPECT_EQ(number_unit_method("8191.9PFREE"), (NumberUnitMethod{"8191.9", "P", "FREE"}));
    EXPECT_EQ(number_unit_method(std::string(400, '9')), (NumberUnitMethod{std::string(400, '9'), "%", "USED"}));
    const std::pair<std::string, std::string> refused[] = {
        {"8192P", "the size 8192P is larger than 8 EiB"},
        {"9999999999G", "the size 9999999999G is larger than 8 EiB"},
        {std::string(400, '9') + "KFREE", "the size " + std::string(400, '9') + "K is larger than 8 EiB"},
    };
    for (const auto& [arg, error] : refused) {
        try {
            (void)number_unit_method(arg);
            ADD_FAILURE() << arg;
        } catch (const lib::argparse::ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

TEST(Help, SharedTextOnlyForMatch) {
    std::string text = help("--match");
    EXPECT_NE(text.find("(?i)"), std::string::npos);
    EXPECT_NE(text.find("(?!"), std::string::npos);
    EXPECT_NE(text.find("(?:"), std::string::npos);
    EXPECT_EQ(help("--other"), "");
}

}  // namespace
