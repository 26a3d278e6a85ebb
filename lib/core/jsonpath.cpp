#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"

#include <charconv>

namespace lib::jsonpath {

const nlohmann::ordered_json* find(const nlohmann::ordered_json& answer, std::string_view path) {
    const nlohmann::ordered_json* node = &answer;
    for (;;) {
        auto dot = path.find('.');
        std::string_view part = path.substr(0, dot);
        if (node->is_object()) {
            auto it = node->find(part);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            const auto index = base::to_integer<std::size_t>(part);
            if (!index || *index >= node->size()) return nullptr;
            node = &(*node)[*index];
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos) return node;
        path.remove_prefix(dot + 1);
    }
}

const nlohmann::ordered_json& get(const nlohmann::ordered_json& answer, std::string_view path) {
    if (const auto* value = find(answer, path)) return *value;
    throw Missing("missing \"" + std::string(path) + "\" in the answer");
}

}  // namespace lib::jsonpath
