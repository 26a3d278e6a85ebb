/*
 * Checks hexdigest() against known SHA-1 digests, with input sizes chosen around the padding
 * limits.
 */
#include "lib/core/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lib::sha1::hexdigest;

TEST(Sha1, KnownDigests) {
    struct Case {
        // A std::string, not a C string, because the last case holds a zero byte that would end a
        // C string early.
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 55 and 56 bytes: the length still fits the last block, or needs another.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string("\0\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
    };
    // Names the failing case by its size, since the inputs run up to a million bytes.
    for (const auto& c : cases) EXPECT_EQ(hexdigest(c.input), c.hex) << c.input.size() << " bytes";
}

}  // namespace
