/*
 * Parses small JSON texts and checks the kind or the text of the Value that answer_value makes of
 * them.
 */
#include "lib/core/answer_value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using lib::base::answer_value;
using lib::base::Value;
using nlohmann::ordered_json;

TEST(AnswerValue, NumbersStayNumbersOtherValuesText) {
    EXPECT_EQ(answer_value(ordered_json::parse("80")).kind(), Value::Kind::Int);
    EXPECT_EQ(answer_value(ordered_json::parse("-3")).text(), "-3");
    // This is 2^64 - 1, above the largest long long, so it has to become floating-point.
    EXPECT_EQ(answer_value(ordered_json::parse("18446744073709551615")).kind(), Value::Kind::Float);
    EXPECT_EQ(answer_value(ordered_json::parse("2.5")).text(), "2.5");
    EXPECT_EQ(answer_value(ordered_json::parse("\"45%\"")).text(), "45%");
    // Booleans and null are no numbers to the JSON library, so they take the text path and appear
    // as "True" and "None".
    EXPECT_EQ(answer_value(ordered_json::parse("true")).text(), "True");
    EXPECT_EQ(answer_value(ordered_json::parse("null")).text(), "None");
}

}  // namespace
