/*
 * Converts between bytes and Base64 text by collecting bits in an integer and taking them out in
 * groups of 6 or 8. encode handles whole groups of three bytes first and then the rest; decode
 * works digit by digit and judges the length at the end.
 */
#include "lib/core/base64.hpp"

#include <cstdint>

namespace lib::base64 {

std::string encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes above 0x7f from being sign-extended over their
        // neighbours.
        const std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += ALPHABET[n >> 6 & 63];
        out += ALPHABET[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One or two bytes are left; the missing low bits stay zero, and "=" fills the group to four
    // characters.
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
    out += '=';
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t n = 0;
    int bits = 0, digits = 0, padding = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') { ++padding; continue; }
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else return std::nullopt;
        if (padding) return std::nullopt;  // data after the padding
        // Old bits may fall off the top of n, as only the lowest bits are still unread.
        n = n << 6 | std::uint32_t(v);
        bits += 6;
        ++digits;
        // For "Zg" the digits 25 and 32 give n = 1632 with 12 bits; shifting by the 4 left over
        // yields 102, "f".
        if (bits >= 8) {
            bits -= 8;
            out += char(n >> bits & 0xff);
        }
    }
    // One digit alone carries no whole byte; padding beyond the group is wrong.
    if (digits % 4 == 1 || (padding && (digits + padding) % 4 != 0) || padding > 2) return std::nullopt;
    return out;
}

std::size_t decoded_size(std::string_view text) {
    std::size_t digits = 0;
    for (const char c : text)
        if (c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n') ++digits;
    // Integer division drops the incomplete byte: "Zm8=" has 3 digits, 18 bits, so 2 bytes.
    return digits * 6 / 8;
}

}  // namespace lib::base64
