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

TEST(Base64, DecodesWhatEncodeGives) {
    const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                   std::string("\xff\xfe\0\x80", 4)};
    for (const auto& bytes : samples) EXPECT_EQ(lib::base64::decode(lib::base64::encode(bytes)), bytes) << bytes;
    // Line breaks as answers wrap long streams, and padding left out.
    EXPECT_EQ(lib::base64::decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(lib::base64::decode("Zm8"), "fo");
}

TEST(Base64, RefusesWhatNoEncodingGives) {
    for (const char* bad : {"Zm9v!", "Z", "Zg=", "Zg===", "Zg==Zg==", "Zm9vY"})
        EXPECT_EQ(lib::base64::decode(bad), std::nullopt) << bad;
}

}  // namespace
