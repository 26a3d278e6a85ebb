#include "lib/net/xml.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

namespace lib::xml {

namespace {

// Elements, CDATA and the five predefined entities; no document type
// declaration, processing instructions or comments kept.
constexpr unsigned PARSE_OPTIONS = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                   pugi::parse_eol;

// What walk() does after visiting a node.
enum class Step { Descend, Skip, Stop };

// Visits every node below `from` in document order, without recursion (a
// document may nest as deep as parse() lets it).
template <class Visit>
void walk(Node from, Visit visit) {
    Node node = from.first_child();
    while (node) {
        const Step step = visit(node);
        if (step == Step::Stop) return;
        if (step == Step::Descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != from && !node.next_sibling()) node = node.parent();
        if (node == from) return;
        node = node.next_sibling();
    }
}

void collect(Node from, std::string_view name, std::vector<Node>& found, bool first_only) {
    walk(from, [&](Node node) {
        if (node.type() != pugi::node_element) return Step::Skip;
        if (name == node.name()) {
            found.push_back(node);
            if (first_only) return Step::Stop;
        }
        return Step::Descend;
    });
}

// Hands the text of every text and CDATA node below `from` to `put`, in
// document order.
template <class Put>
void each_text(Node from, Put put) {
    walk(from, [&](Node node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) put(node.value());
        return node.type() == pugi::node_element ? Step::Descend : Step::Skip;
    });
}

void append_text(Node from, std::string& out) {
    each_text(from, [&out](const char* text) { out += text; });
}

std::size_t text_length(Node from) {
    std::size_t length = 0;
    each_text(from, [&length](const char* text) { length += std::strlen(text); });
    return length;
}

// Throws TooDeep for elements nested deeper than jsonpath::MAX_DEPTH, the
// document element counting as the first level.
void check_depth(const pugi::xml_document& doc) {
    int depth = 1;
    Node node = doc.first_child();
    while (node) {
        if (depth > jsonpath::MAX_DEPTH && node.type() == pugi::node_element)
            throw jsonpath::TooDeep(fmt::format("XML nested deeper than {} levels", jsonpath::MAX_DEPTH));
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node) node = node.next_sibling();
    }
}

// What the document being read takes, on the thread reading it: pugixml
// allocates its nodes through allocate() below, which gives it none past
// the budget.
//
// pugixml's first allocation of a load is the text it parses in place: its
// copy of the caller's text, or for a text in another encoding than UTF-8
// (a declared ISO-8859-1, UTF-16) that text converted to UTF-8, made from
// the caller's text without a copy. The copy is the text itself and is not
// charged; a converted text is charged for what it takes beyond the copy
// (a Latin-1 character past ASCII takes two bytes), before it is made. A
// text read as UTF-8 (Encoding::Utf8) is always copied, so its conversion
// from the answer's charset, which the HTTP client counted, costs nothing
// here.
struct Allowance {
    jsonpath::Budget budget;
    std::size_t copy = 0;  // the block a copy of the text takes
    bool first = true;
    std::exception_ptr exceeded{};
};
thread_local Allowance* allowance = nullptr;

void* allocate(std::size_t size) {
    if (allowance) {
        try {
            const std::size_t block = jsonpath::Budget::block(size);
            if (!allowance->first) {
                allowance->budget.charge(block);
            } else {
                allowance->first = false;
                if (block > allowance->copy) allowance->budget.charge(block - allowance->copy);
            }
        } catch (const jsonpath::TooLarge&) {
            allowance->exceeded = std::current_exception();
            return nullptr;
        }
    }
    return std::malloc(size);
}

void deallocate(void* block) { std::free(block); }

// Loads the text into the document under the budget.
pugi::xml_parse_result load(pugi::xml_document& doc, std::string_view text, std::string_view source,
                            Encoding encoding) {
    static const bool installed = (pugi::set_memory_management_functions(allocate, deallocate), true);
    (void)installed;
    Allowance reading{jsonpath::Budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT)};
    reading.copy = jsonpath::Budget::block(text.size() + 1);
    allowance = &reading;
    struct Done {
        ~Done() { allowance = nullptr; }
    } done;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), PARSE_OPTIONS,
                        encoding == Encoding::Utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (reading.exceeded) std::rethrow_exception(reading.exceeded);
    return parsed;
}

// A code point of a character reference; NUL, surrogates and values past
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    txt::append_utf8(out, static_cast<char32_t>(cp));
}

constexpr std::array<std::pair<std::string_view, unsigned long>, 26> ENTITIES{{
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"euro", 0x20AC},   {"bull", 0x2022},
    {"middot", 0xB7},   {"deg", 0xB0},      {"times", 0xD7},    {"auml", 0xE4},     {"ouml", 0xF6},
    {"uuml", 0xFC},
}};

// Decodes the reference at text[at] ("&...;") into out; the length it took,
// or 0 when it is none that is known.
std::size_t decode_reference(std::string_view text, std::size_t at, std::string& out) {
    constexpr std::size_t LONGEST = 12;  // "&" and the name, without ";"
    const std::size_t semicolon = text.substr(at, LONGEST + 1).find(';');
    if (semicolon == std::string_view::npos) return 0;
    const std::size_t end = at + semicolon;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        unsigned long cp = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
        append_utf8(out, cp);
        return end - at + 1;
    }
    for (const auto& [entity, cp] : ENTITIES) {
        if (entity == name) {
            append_utf8(out, cp);
            return end - at + 1;
        }
    }
    return 0;
}

// The position after the element's closing tag </name> (in any case), or
// the end.
std::size_t skip_element(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t close = html.find("</", from); close != std::string_view::npos;
         close = html.find("</", close + 2)) {
        if (!txt::iequals(html.substr(close + 2, name.size()), name)) continue;
        const std::size_t gt = html.find('>', close);
        return gt == std::string_view::npos ? html.size() : gt + 1;
    }
    return html.size();
}

}  // namespace

Encoding answer_encoding(std::string_view decoded_from) {
    return decoded_from.empty() ? Encoding::Declared : Encoding::Utf8;
}

Result<Document> parse(std::string_view text, std::string_view source, Encoding encoding) {
    if (text.size() > disk::MAX_READ_BYTES)
        return fail(fmt::format("XML error: the document is larger than {} MiB", disk::MAX_READ_BYTES >> 20));
    auto doc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result parsed = load(*doc, text, source, encoding);
    if (!parsed) return fail(fmt::format("XML error: {} at byte {}", parsed.description(), parsed.offset));
    if (!doc->document_element()) return fail("XML error: No document element found at byte 0");
    check_depth(*doc);
    return ok(std::move(doc));
}

Result<Document> decode(std::string_view text, std::string_view source, Encoding encoding) {
    return decode(text, source, encoding, [](Result<Document> parsed) { return parsed; });
}

Node find(Node from, std::string_view name) {
    std::vector<Node> found;
    collect(from, name, found, true);
    return found.empty() ? Node() : found.front();
}

std::vector<Node> find_all(Node from, std::string_view name) {
    std::vector<Node> found;
    collect(from, name, found, false);
    return found;
}

std::string text(Node node) {
    std::string out;
    append_text(node, out);
    return out;
}

std::string text(Node node, jsonpath::Budget& budget) {
    const std::size_t length = text_length(node);
    budget.charge(jsonpath::Budget::text(length));
    std::string out;
    out.reserve(length);
    append_text(node, out);
    return out;
}

std::string html_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    // The first ">" at or after the place last searched from: every "<"
    // before it shares the one search, so lone "<"s cost no more than text.
    std::size_t gt = 0;
    bool searched = false;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '&') {
            const std::size_t used = decode_reference(html, i, out);
            if (used) {
                i += used;
                continue;
            }
            out += c;
            ++i;
        } else if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                const std::size_t end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            if (!searched || (gt != std::string_view::npos && gt < i)) {
                gt = html.find('>', i);
                searched = true;
            }
            if (gt == std::string_view::npos) {  // a lone "<" is text
                out += c;
                ++i;
                continue;
            }
            const std::string_view tag = html.substr(i + 1, gt - i - 1);
            const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            i = gt + 1;
            if ((txt::iequals(name, "script") || txt::iequals(name, "style")) && !tag.ends_with('/'))
                i = skip_element(html, i, name);
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

Node path(Node from, std::string_view path) {
    Node node = from;
    while (node && !path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        node = node.child(name.c_str());
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return node;
}

namespace {
// The element's view (see to_dict()). Its object is built in place: it is
// given room at once for as many members as there are runs of child
// elements of one name, at least the names there are.
nlohmann::ordered_json dict(Node element, int depth, jsonpath::Budget& budget, jsonpath::Teardown& teardown) {
    if (depth > jsonpath::MAX_DEPTH)
        throw jsonpath::TooDeep(fmt::format("XML nested deeper than {} levels", jsonpath::MAX_DEPTH));
    std::size_t runs = 0;
    const char* last = nullptr;
    for (Node child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        if (!last || std::strcmp(last, child.name()) != 0) ++runs;
        last = child.name();
    }
    if (!runs) {
        // A leaf's text is counted before it is built.
        std::string leaf = text(element, budget);
        if (leaf.empty()) return nullptr;
        budget.charge(jsonpath::Budget::block(sizeof(std::string)));
        return nlohmann::ordered_json(std::move(leaf));
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    budget.hold(object);
    auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
    budget.charge(jsonpath::Budget::block(runs * sizeof(nlohmann::ordered_json::object_t::value_type)));
    members.reserve(runs);
    jsonpath::KeyIndex index;
    index.reserve(runs);
    teardown.open();
    for (Node child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        auto value = dict(child, depth + 1, budget, teardown);
        teardown.added(budget);
        const std::string_view name = child.name();
        const auto found = index.find(members, name);
        if (!found) {
            budget.charge(jsonpath::Budget::text(name.size()));
            members.emplace_back(name, std::move(value));
            index.add(members, budget);
            continue;
        }
        // dict() gives no lists itself: a list here is one of repeated
        // elements, which the second one of a name started.
        nlohmann::ordered_json& known = members.begin()[*found].second;
        if (!known.is_array()) {
            known = nlohmann::ordered_json::array({std::move(known)});
            budget.hold(known);
            budget.charge(jsonpath::Budget::block(sizeof(nlohmann::ordered_json)));
        }
        budget.room(known);
        known.push_back(std::move(value));
    }
    index.clear(budget);
    teardown.close();
    return object;
}
}  // namespace

nlohmann::ordered_json to_dict(Node element, std::string_view source) {
    jsonpath::Budget budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT);
    jsonpath::Teardown teardown;
    return dict(element, 1, budget, teardown);
}

}  // namespace lib::xml
