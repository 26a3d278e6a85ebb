/*
 * Computes the SHA-1 digest of a text held whole in memory. digest() passes the full 64-byte
 * blocks straight from the caller's bytes to block(), then builds the padded tail in a local
 * buffer and passes that on too. Five state words carry the result from block to block, so the
 * blocks must go through in text order. hexdigest() spells the bytes of digest() out as text.
 */
#include "lib/core/sha1.hpp"

#include <bit>
#include <cstddef>

namespace lib::sha1 {

namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// Processes one 64-byte block into the state h.
void block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
               uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = t;
    }
    // The block's result is added to the old state rather than replacing it, so the digest depends
    // on what came before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

Digest digest(std::string_view bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    std::size_t full = size / 64 * 64;
    for (std::size_t off = 0; off < full; off += 64) block(h, data + off);

    // The tail, a 0x80 byte, zeros, and the length in bits as 64-bit big endian.
    uint8_t last[128] = {};
    std::size_t rest = size - full;
    for (std::size_t i = 0; i < rest; ++i) last[i] = data[full + i];
    last[rest] = 0x80;
    // The tail needs 1 byte for the marker and 8 for the length: a rest of 55 makes exactly 64 and
    // fits one block, 56 makes 65 and takes a second.
    std::size_t blocks = rest + 1 + 8 <= 64 ? 1 : 2;
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    // Fills backwards from the end of the last block in use, lowest byte first, which gives
    // big-endian order.
    for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) block(h, last + 64 * b);

    Digest out;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

std::string hexdigest(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    Digest d = digest(bytes);
    std::string out;
    out.reserve(40);
    for (uint8_t byte : d) {
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

}  // namespace lib::sha1
