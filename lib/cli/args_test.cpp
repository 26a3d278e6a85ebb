/*
 * Checks the option converters by calling them directly, without a parser. Most inputs sit in
 * tables that pair a text with its expected value or error message, and a loop streams the case's
 * name or text into failures so that a broken row can be found. Refusals are checked by exact
 * message where the converter words the error itself, and otherwise by exception type alone.
 */
#include "lib/cli/args.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace lib::args;

TEST(Csv, SplitsAtEveryCommaAndStrips) {
    // The two adjacent commas must keep their empty item, since callers may depend on an item's
    // position.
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
    // Only the whole word counts as none, not a text that begins with it.
    EXPECT_EQ(str_or_none("nonesuch"), "nonesuch");
    EXPECT_EQ(range_or_none("@-5:5"), "@-5:5");
    EXPECT_THROW((void)int_or_none("1.5"), std::exception);
    EXPECT_THROW((void)float_or_none("x"), std::exception);
    // Names the exact type, unlike the two checks above, which accept whatever standard exception
    // the conversion raises.
    EXPECT_THROW((void)float_or_none("nan"), lib::argparse::ArgumentTypeError);
}

// The value a plugin keeps as text is judged when the option is read: the
// type refuses it, and the parser names the option.
TEST(CheckedTexts, RangesNumbersAndUtf8) {
    struct Case {
        const char* name;
        // The three converters under test share this signature, so one table can hold them all.
        std::string (*convert)(std::string_view);
        std::string arg;
        // "-" stands for a refusal by some other exception, whose text is not compared.
        std::string error;  // empty: taken as given
    };
    const Case cases[] = {
        {"a range", range, "@-5:5", ""},
        {"an open range", range, "10:", ""},
        {"minus infinity", range, "~:3.5", ""},
        {"none in any case", range, "None", ""},
        {"a bound that is no number", range, "ten", "invalid range value: 'ten'"},
        {"an integer with an exponent", range, "1e3", "invalid range value: '1e3'"},
        // Judged by match_range, which ends the run with its own text.
        {"start above end", range, "5:1", ""},
        {"two colons", range, "1:2:3", ""},
        {"a number", number_text, "80.5", ""},
        {"no number", number_text, "80%", "-"},
        {"not a number", number_text, "nan", "invalid float value: 'nan' (not a finite number)"},
        {"not a number, signed", number_text, "-nan", "invalid float value: '-nan' (not a finite number)"},
        {"infinity", number_text, "inf", "invalid float value: 'inf' (not a finite number)"},
        {"beyond a double", number_text, "1e999", "invalid float value: '1e999' (not a finite number)"},
        {"a bound beyond a double", range, "@0:1.5e999", "invalid range value: '@0:1.5e999'"},
        {"ASCII", utf8_text, "monitor", ""},
        {"UTF-8", utf8_text, "m\xc3\xb6nitor \xf0\x9f\x94\x91", ""},
        {"a stray byte", utf8_text, "mon\xffitor", "the value is not UTF-8 text"},
        {"a sequence cut short", utf8_text, "m\xc3", "the value is not UTF-8 text"},
        {"an overlong form", utf8_text, "\xc0\xaf", "the value is not UTF-8 text"},
        {"a surrogate", utf8_text, "\xed\xa0\x80", "the value is not UTF-8 text"},
        {"beyond U+10FFFF", utf8_text, "\xf4\x90\x80\x80", "the value is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        // A refused text leaves the try block at the first check. The second is reached only when
        // nothing was thrown, and fails a case that expected an error.
        try {
            EXPECT_EQ(c.convert(c.arg), c.arg) << c.name;
            EXPECT_EQ(c.error, "") << c.name;
        } catch (const lib::argparse::ArgumentTypeError& e) {
            // The message is compared whole, so a case that should have been accepted fails here
            // too, its expected error being empty.
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        } catch (const std::exception&) {
            EXPECT_EQ(c.error, "-") << c.name << ": the parser's usual text";
        }
    }
    // The optional form must refuse a bad bound with the same exception type as range itself.
    EXPECT_THROW((void)range_or_none("5:x"), lib::argparse::ArgumentTypeError);
}

TEST(NumberUnitMethod, DiskSpaceThresholdForms) {
    // "5X" shows an unknown letter being ignored, "7Kfre" a cut-off method falling back to the
    // default, and "FREE" a text without a number being kept whole as the number.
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
    // Defaults passed by the caller are upper-cased as well, so "g" and "free" come back as "G"
    // and "FREE".
    EXPECT_EQ(number_unit_method("80", "g", "free"), (NumberUnitMethod{"80", "G", "FREE"}));
}

// A size the byte count cannot hold would wrap to a threshold that is
// always or never reached: it is refused, percentages of any size are not.
TEST(NumberUnitMethod, SizesBeyondTheRangeAreRefused) {
    // Just under the limit: 8192P would be 2^13 times 2^50 bytes, which is 2^63 and the first size
    // refused.
    EXPECT_EQ(number_unit_method("8191.9PFREE"), (NumberUnitMethod{"8191.9", "P", "FREE"}));
    // A percentage is never turned into bytes, so even 400 digits pass unchanged.
    EXPECT_EQ(number_unit_method(std::string(400, '9')), (NumberUnitMethod{std::string(400, '9'), "%", "USED"}));
    // 9999999999G is about 1.07e19 bytes, above 2^63 (about 9.22e18). The 400-digit case shows
    // that the message names number and unit but leaves out the method.
    const std::pair<std::string, std::string> refused[] = {
        {"8192P", "the size 8192P is larger than 8 EiB"},
        {"9999999999G", "the size 9999999999G is larger than 8 EiB"},
        {std::string(400, '9') + "KFREE", "the size " + std::string(400, '9') + "K is larger than 8 EiB"},
    };
    for (const auto& [arg, error] : refused) {
        try {
            (void)number_unit_method(arg);
            // Reached only when the size was accepted; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << arg;
        } catch (const lib::argparse::ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

TEST(Help, SharedTextOnlyForMatch) {
    std::string text = help("--match");
    // Looks for the group syntax of each example rather than the full wording, so the help text
    // can be rephrased without breaking the test.
    EXPECT_NE(text.find("(?i)"), std::string::npos);
    EXPECT_NE(text.find("(?!"), std::string::npos);
    EXPECT_NE(text.find("(?:"), std::string::npos);
    EXPECT_EQ(help("--other"), "");
}

}  // namespace
