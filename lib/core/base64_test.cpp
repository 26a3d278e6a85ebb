#include "lib/core/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesWithPadding) {
    // The RFC's own vectors cover every length modulo three; the last cases
    // have bytes above 0x7f and a NUL, which must not be cut or sign-extended.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"admin:pässwörd", "YWRtaW46cMOkc3N3w7ZyZA=="},
        {std::string("\xff\xfe\0\x80", 4), "//4AgA=="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lib::base64::encode(in), out) << in;
}

}  // namespace
