/*
 * Strips white space and changes the case of ASCII letters. The strip functions return views into
 * the caller's text, so that text must outlive them; lower and upper return new strings.
 */
#include "lib/txt.hpp"

#include <algorithm>

namespace lib::txt {

std::string_view lstrip(std::string_view text) {
    auto pos = text.find_first_not_of(WHITESPACE);
    return pos == std::string_view::npos ? std::string_view{} : text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
    auto pos = text.find_last_not_of(WHITESPACE);
    // pos is an index, so the length is one more: "ab " has pos 1 and keeps 2 bytes.
    return pos == std::string_view::npos ? std::string_view{} : text.substr(0, pos + 1);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::string lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); });
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : char(c); });
    return out;
}

}  // namespace lib::txt
