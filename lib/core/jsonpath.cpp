#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lib::jsonpath {

namespace {

using json = nlohmann::ordered_json;

// What the parser's own buffers come to for a text. It keeps every byte it
// reads from the start of one string or number to the start of the next
// (whitespace, brackets and literals in between included), and a string or
// number decoded; a syntax error's text quotes what it kept, control
// characters written as "<U+000A>".
struct Reading {
    std::size_t kept = 0;   // the most bytes kept at once
    std::size_t shown = 0;  // the same as an error's text writes them
    std::size_t value = 0;  // the longest string or number
};

// Outside strings and numbers, the bytes the parser reads on: whitespace,
// separators and the letters of true, false and null (brackets and the
// starts of strings and numbers are told apart on their own).
constexpr std::string_view READ_ON = " \t\n\r,:truefalsn";

// Counts the brackets outside strings and measures what the parser keeps, up
// to the first byte at which it stops for certain; a text that is no JSON
// may measure more than it keeps, but the parser refuses it anyway.
Reading check_depth(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark, which the parser skips
    Reading most;
    Reading now;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool in_number = false;
    const auto restart = [&] {
        most = {std::max(most.kept, now.kept), std::max(most.shown, now.shown), std::max(most.value, now.value)};
        now = {};
    };
    for (const char c : text) {
        bool stops = false;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else {
            const bool digit = c >= '0' && c <= '9';
            in_number = in_number && (digit || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-');
            if (c == '"' || (!in_number && (digit || c == '-'))) {
                restart();
                in_string = c == '"';
                in_number = !in_string;
            } else if (c == '[' || c == '{') {
                if (++depth > MAX_DEPTH) throw TooDeep(fmt::format("JSON nested deeper than {} levels", MAX_DEPTH));
            } else if (c == ']' || c == '}') {
                --depth;
            } else {
                stops = !in_number && READ_ON.find(c) == std::string_view::npos;
            }
        }
        ++now.kept;
        now.shown += static_cast<unsigned char>(c) < 0x20 ? 8 : 1;
        if (in_string || in_number) ++now.value;
        if (stops) break;
    }
    restart();
    return most;
}

// glibc gives blocks from this size on a mapping of their own, in whole pages.
constexpr std::size_t MMAP_THRESHOLD = 128 * 1024;
constexpr std::size_t PAGE = 4096;
// A block's size word and alignment; the smallest block glibc hands out.
constexpr std::size_t HEADER = sizeof(std::size_t);
constexpr std::size_t ALIGN = 16;
constexpr std::size_t MIN_BLOCK = 32;
// The bytes a std::string holds inside itself.
constexpr std::size_t INNER_TEXT = 15;

// The capacity a buffer reaches that grows by doubling from `first` until
// it holds `size`.
std::size_t doubled(std::size_t first, std::size_t size) {
    std::size_t capacity = first;
    while (capacity < size) capacity *= 2;
    return capacity;
}

// The parser's buffers for what it keeps (a vector and a string grown by
// doubling), and on a syntax error the texts of the error, which hold up to
// five times what it kept as written there.
std::size_t lexer_bytes(const Reading& reading) {
    std::size_t bytes = 5 * reading.shown;
    if (reading.kept) bytes += Budget::block(doubled(1, reading.kept));
    if (reading.value > INNER_TEXT) bytes += Budget::block(doubled(INNER_TEXT, reading.value) + 1);
    return bytes;
}

// Builds the value of a text from the parser's events as nlohmann's own
// builder does, counting what each value takes before it is added, and what
// destroying the value would hold at once (Budget::pending()): the elements
// of the lists and objects on one path from the top, each one with the
// most any of its closed lists and objects would hold.
class Builder {
public:
    Builder(json& root, Budget& budget) : root_(root), budget_(budget) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) {
        budget_.charge(Budget::block(sizeof(json::string_t)) + Budget::text(value.size()));
        return put(value);
    }
    bool binary(json::binary_t& value) {
        budget_.charge(Budget::block(sizeof(json::binary_t)) + Budget::block(value.size()));
        return put(json::binary(value));
    }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool key(json::string_t& name) {
        Members& members = open_.back().members;
        // A repeated key takes the new value in its first place, as in
        // nlohmann's own objects.
        for (auto& [key, value] : members) {
            if (key == name) {
                member_ = &value;
                return true;
            }
        }
        budget_.room(members.size(), members.capacity(), sizeof(Members::value_type));
        budget_.charge(Budget::text(name.size()));
        added();
        member_ = &members.emplace_back(name, nullptr).second;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    struct Open {
        json* value;
        std::size_t deepest = 0;  // the most one of its closed lists and objects holds on a path
        Members members{};        // an object's, until it is closed
    };

    template <class Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& container = *open_.back().value;
        if (container.is_array()) {
            budget_.room(container);
            added();
            return &container.emplace_back(std::forward<Value>(value));
        }
        *member_ = json(std::forward<Value>(value));
        return member_;
    }
    template <class Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(json&& container) {
        budget_.hold(container);
        open_.push_back({place(std::move(container))});
        return true;
    }
    bool close() {
        Open closed = std::move(open_.back());
        open_.pop_back();
        if (closed.value->is_object()) move_members(closed.members, *closed.value, budget_);
        const std::size_t path = closed.value->size() + closed.deepest;
        pending_ -= path;
        if (!open_.empty() && path > open_.back().deepest) {
            pending_ += path - open_.back().deepest;
            open_.back().deepest = path;
        }
        return true;
    }
    // One more element in the innermost list or object.
    void added() {
        if (++pending_ > most_pending_) {
            budget_.pending(pending_ - most_pending_);
            most_pending_ = pending_;
        }
    }

    json& root_;
    Budget& budget_;
    std::vector<Open> open_;  // the lists and objects not yet closed, outermost first
    json* member_ = nullptr;  // the member whose key was read last
    // The sum of the sizes and deepest paths of the open lists and objects,
    // at least what destroying the value now would hold, and its most.
    std::size_t pending_ = 0;
    std::size_t most_pending_ = 0;
};

}  // namespace

Budget::Budget(std::string_view source, std::size_t limit, const char* limit_text)
    : source_(source), limit_(limit), limit_text_(limit_text) {}

std::size_t Budget::block(std::size_t bytes) {
    if (bytes >= MMAP_THRESHOLD) return (bytes + 2 * HEADER + PAGE - 1) / PAGE * PAGE;
    return std::max(MIN_BLOCK, (bytes + HEADER + ALIGN - 1) / ALIGN * ALIGN);
}

std::size_t Budget::text(std::size_t length) { return length > INNER_TEXT ? block(length + 1) : 0; }

void Budget::charge(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ > limit_) throw TooLarge(fmt::format("{} takes more than {} to decode", source_, limit_text_));
}

void Budget::hold(const json& value) {
    if (value.is_string())
        charge(block(sizeof(json::string_t)) + text(value.get_ref<const json::string_t&>().capacity()));
    else if (value.is_array())
        charge(block(sizeof(json::array_t)));
    else if (value.is_object())
        charge(block(sizeof(json::object_t)));
}

void Budget::pending(std::size_t values) { charge(3 * values * sizeof(json)); }

void Budget::room(const json& list) {
    const auto& elements = list.get_ref<const json::array_t&>();
    room(elements.size(), elements.capacity(), sizeof(json));
}

void Budget::room(std::size_t size, std::size_t capacity, std::size_t element) {
    if (size < capacity) return;
    charge(block(std::max<std::size_t>(1, 2 * capacity) * element));
    if (capacity) release(block(capacity * element));
}

void Budget::release(std::size_t bytes) {
    // A small block freed goes to the next one of its size, as containers
    // grow through the same sizes; a large one may stay in the heap unused.
    if (bytes < MMAP_THRESHOLD) spent_ -= std::min(bytes, spent_);
}

void move_members(Members& members, json& object, Budget& budget) {
    auto& into = object.get_ref<json::object_t&>();
    if (members.empty()) return;
    budget.charge(Budget::block(members.size() * sizeof(json::object_t::value_type)));
    into.reserve(members.size());
    for (auto& [key, value] : members) into.emplace_back(std::move(key), std::move(value));
    budget.release(Budget::block(members.capacity() * sizeof(Members::value_type)));
    members = Members();
}

std::optional<nlohmann::ordered_json> parse(std::string_view text, std::string_view source) {
    Budget budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT);
    budget.charge(lexer_bytes(check_depth(text)));
    json value;
    Builder builder(value, budget);
    if (!json::sax_parse(text, &builder)) return std::nullopt;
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
