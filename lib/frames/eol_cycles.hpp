// The built-in release-cycle table: an offline copy of the end-of-life API's
// answers for the products the end-of-life plugins check. The end-of-life
// check (lib::lifecycle::check_eol) falls back to it when the API cannot be
// reached or answers with nothing, so a host without internet access still
// gets end-of-life dates. Refreshed by hand when the module is released.
//
// Each product's list is kept as the API's JSON text, newest cycle first, and
// is decoded only when a run needs it: the table costs nothing at start-up.
// Its key is the product's slug; lib::lifecycle builds the product URL
// "<end-of-life API>/api/<slug>.json" from it, the same text that keys the
// lifecycle cache.
#pragma once

#include <span>
#include <string_view>

namespace lib::eol_cycles {

inline constexpr const char* VERSION = "2023112901";

struct Product {
    std::string_view slug;    // "mariadb", "redhat-build-of-openjdk", ...
    std::string_view cycles;  // JSON list of cycle records, newest first
};

// Every product of the table, sized by its data.
extern const std::span<const Product> EOL_CYCLES;

// The product with that slug; nullptr when the table has none.
[[nodiscard]] const Product* find(std::string_view slug);

}  // namespace lib::eol_cycles
