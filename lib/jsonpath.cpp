/*
 * Follows a dotted path through a parsed JSON document and hands back a pointer or reference into
 * that document, so a result is usable only as long as the document lives. find() does the walking
 * and reports absence as null; get() turns that into Missing, and the two number readers add a
 * type check that throws NotANumber.
 */
#include "lib/jsonpath.hpp"

#include <charconv>

namespace lib::jsonpath {

const nlohmann::ordered_json* find(const nlohmann::ordered_json& answer, std::string_view path) {
    const nlohmann::ordered_json* node = &answer;
    for (;;) {
        auto dot = path.find('.');
        // The path is cut at each dot before the lookup, so a key that itself holds a dot cannot
        // be reached.
        std::string_view part = path.substr(0, dot);
        if (node->is_object()) {
            auto it = node->find(part);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            std::size_t index = 0;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
            // from_chars stops at the first character it cannot use, so the whole part must have
            // been consumed: "1" is an index, "1x" is not.
            if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || index >= node->size())
                return nullptr;
            node = &(*node)[index];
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

namespace {
const nlohmann::ordered_json& number(const nlohmann::ordered_json& value, std::string_view path) {
    if (!value.is_number())
        throw NotANumber("\"" + std::string(path) + "\" in the answer is no number: " +
                         value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return value;
}
}  // namespace

const nlohmann::ordered_json& get_number(const nlohmann::ordered_json& answer, std::string_view path) {
    return number(get(answer, path), path);
}

const nlohmann::ordered_json* find_number(const nlohmann::ordered_json& answer, std::string_view path) {
    const auto* value = find(answer, path);
    // A JSON null counts as absent here, while get_number() throws NotANumber for it.
    if (!value || value->is_null()) return nullptr;
    return &number(*value, path);
}

}  // namespace lib::jsonpath
