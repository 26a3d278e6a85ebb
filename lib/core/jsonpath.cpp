#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace lib::jsonpath {

namespace {

// Counts the brackets outside strings; a text that is no JSON at all may
// count wrongly, but the parser refuses it anyway.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) throw TooDeep(fmt::format("JSON nested deeper than {} levels", MAX_DEPTH));
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

std::optional<nlohmann::ordered_json> parse(std::string_view text) {
    check_depth(text);
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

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

namespace {
[[noreturn]] void wrong_type(std::string_view path, const char* what, const nlohmann::ordered_json& value) {
    throw WrongType("\"" + std::string(path) + "\" is no " + what + " in the answer: " +
                    txt::printable(txt::json2str(value)));
}

const nlohmann::ordered_json& checked_number(const nlohmann::ordered_json& value, std::string_view path) {
    if (!value.is_number()) wrong_type(path, "number", value);
    return value;
}
}  // namespace

const nlohmann::ordered_json& get_number(const nlohmann::ordered_json& answer, std::string_view path) {
    return checked_number(get(answer, path), path);
}

const nlohmann::ordered_json* find_number(const nlohmann::ordered_json& answer, std::string_view path) {
    const auto* value = find(answer, path);
    if (!value || value->is_null()) return nullptr;
    return &checked_number(*value, path);
}

double number(const nlohmann::ordered_json& answer, std::string_view path) {
    const auto& value = get(answer, path);
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        try {
            double n = base::to_float(value.get_ref<const std::string&>());
            if (std::isfinite(n)) return n;
        } catch (const std::invalid_argument&) {
        }
    }
    wrong_type(path, "number", value);
}

const nlohmann::ordered_json& list(const nlohmann::ordered_json& answer, std::string_view path) {
    const auto& value = get(answer, path);
    if (value.is_array()) return value;
    wrong_type(path, "list", value);
}

bool truthy(const nlohmann::ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

}  // namespace lib::jsonpath
