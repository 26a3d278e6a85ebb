// SHA-1 digests, for names derived from texts (index names, file names of
// downloaded copies). Not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::sha1 {

using Digest = std::array<std::uint8_t, 20>;

[[nodiscard]] Digest digest(std::string_view bytes);
// The digest as 40 lower-case hexadecimal digits.
[[nodiscard]] std::string hexdigest(std::string_view bytes);

}  // namespace lib::sha1
