// Base64 as RFC 4648 writes it (the standard alphabet, "=" padding), for
// credentials that travel in request headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lib::base64 {

inline constexpr const char* VERSION = "2024031401";

// The Base64 form of the bytes.
[[nodiscard]] std::string encode(std::string_view bytes);
// The bytes of a Base64 text (padding optional, white space between the
// characters ignored); none for any other character or a length that no
// encoding gives.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);
// The length of what decode() gives for a text it takes, counted without
// building it.
[[nodiscard]] std::size_t decoded_size(std::string_view text);

}  // namespace lib::base64
