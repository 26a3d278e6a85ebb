#include "lib/net/xml.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

namespace lib::xml {

namespace {

// Elements and CDATA; no document type declaration, processing
// instructions or comments kept. The first text of an element is kept in
// the element (its value), which spares a node for every element with a
// text. References are read once the document is (resolve() below).
constexpr unsigned PARSE_OPTIONS =
    pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_embed_pcdata;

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

// Hands every text of `from` and below to `put`, in document order: the
// first text an element keeps as its value, then its text and CDATA nodes.
template <class Put>
void each_text(Node from, Put put) {
    if (from.type() == pugi::node_element && *from.value()) put(from.value());
    walk(from, [&](Node node) {
        switch (node.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata: put(node.value()); return Step::Skip;
            case pugi::node_element:
                if (*node.value()) put(node.value());
                return Step::Descend;
            default: return Step::Skip;
        }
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

// --- encodings -------------------------------------------------------------

// A charset name without case, "-", "_", blanks and dots ("UTF-16LE":
// "utf16le").
std::string compact_name(std::string_view name) {
    std::string key;
    for (char c : txt::strip(name))
        if (c != '-' && c != '_' && c != ' ' && c != '.') key += c;
    return txt::lower(key);
}

// How the bytes of a document become the UTF-8 text that pugixml reads:
// as they are (UTF-8, its invalid sequences replaced once the document is
// read), converted by pugixml (UTF-16, UTF-32), or converted first by
// lib::txt (`charset`: Latin-1, US-ASCII and whatever iconv knows).
struct Reading {
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    std::string charset;
};

// The order of UTF-16 (units of 2 bytes) or UTF-32 (4) bytes without a
// mark, as their first "<" shows it, after any white space; none when it
// shows in neither order.
std::optional<pugi::xml_encoding> first_lt(std::string_view bytes, std::size_t unit) {
    for (const bool little : {true, false}) {
        for (std::size_t at = 0; at + unit <= bytes.size(); at += unit) {
            char32_t c = 0;
            for (std::size_t i = 0; i < unit; ++i)
                c |= static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i]))
                     << (8 * (little ? i : unit - 1 - i));
            if (c == '<') {
                if (unit == 2) return little ? pugi::encoding_utf16_le : pugi::encoding_utf16_be;
                return little ? pugi::encoding_utf32_le : pugi::encoding_utf32_be;
            }
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        }
    }
    return std::nullopt;
}

// The reading of `bytes` in a named charset; none when lib::txt knows no
// such name. A UTF-16 or UTF-32 without its order (and without a mark) is
// in the order its first "<" shows, big-endian where it shows none (RFC
// 2781).
std::optional<Reading> named(std::string_view name, std::string_view bytes) {
    const std::string key = compact_name(name);
    if (key == "utf8") return Reading{};
    if (key == "utf16le") return Reading{pugi::encoding_utf16_le};
    if (key == "utf16be") return Reading{pugi::encoding_utf16_be};
    if (key == "utf16") return Reading{first_lt(bytes, 2).value_or(pugi::encoding_utf16_be)};
    if (key == "utf32le") return Reading{pugi::encoding_utf32_le};
    if (key == "utf32be") return Reading{pugi::encoding_utf32_be};
    if (key == "utf32") return Reading{first_lt(bytes, 4).value_or(pugi::encoding_utf32_be)};
    if (!txt::decoded_size(std::string_view{}, name)) return std::nullopt;
    return Reading{pugi::encoding_utf8, std::string(txt::strip(name))};
}

// The encoding the XML declaration at the start of `bytes` names, read as
// ASCII; empty when there is none.
std::string_view declared(std::string_view bytes) {
    constexpr std::size_t LONGEST = 256;  // of a declaration that names an encoding
    if (!bytes.starts_with("<?xml")) return {};
    std::string_view head = bytes.substr(0, std::min(bytes.size(), LONGEST));
    head = head.substr(0, head.find("?>"));
    const std::size_t at = head.find("encoding");
    if (at == std::string_view::npos) return {};
    std::string_view rest = txt::lstrip(head.substr(at + std::strlen("encoding")));
    if (!rest.starts_with('=')) return {};
    rest = txt::lstrip(rest.substr(1));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return {};
    const std::size_t end = rest.find(rest[0], 1);
    return end == std::string_view::npos ? std::string_view{} : rest.substr(1, end - 1);
}

// The byte order mark's encoding; none when the bytes have no mark.
std::optional<pugi::xml_encoding> marked(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return pugi::encoding_utf8;
    if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return pugi::encoding_utf32_le;
    if (bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return pugi::encoding_utf32_be;
    if (bytes.starts_with("\xFF\xFE")) return pugi::encoding_utf16_le;
    if (bytes.starts_with("\xFE\xFF")) return pugi::encoding_utf16_be;
    return std::nullopt;
}

// UTF-32 or UTF-16 without a mark, told by the bytes of the first "<"
// (XML 1.0, appendix F; white space may come before it), else UTF-8.
pugi::xml_encoding unmarked(std::string_view bytes) {
    if (const auto order = first_lt(bytes, 4)) return *order;
    return first_lt(bytes, 2).value_or(pugi::encoding_utf8);
}

// A mark first, then the charset named beside the bytes, then the
// declaration. A declaration is read as ASCII, so one that names UTF-16 or
// UTF-32 names what the bytes are not.
Reading reading(std::string_view bytes, std::string_view charset) {
    if (const auto mark = marked(bytes)) return Reading{*mark};
    if (!charset.empty())
        if (auto read = named(charset, bytes)) return *read;
    const std::string_view declaration = declared(bytes);
    if (!declaration.empty())
        if (auto read = named(declaration, bytes)) {
            if (read->encoding != pugi::encoding_utf8) return Reading{};
            return *read;
        }
    return Reading{unmarked(bytes)};
}

bool ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// --- loading ---------------------------------------------------------------

// The budget of the document being read, on the thread reading it: pugixml
// allocates its nodes (and a text it converts) through allocate() below,
// which gives it none past the budget.
struct Allowance {
    jsonpath::Budget& budget;
    std::exception_ptr exceeded{};
};
thread_local Allowance* allowance = nullptr;

void* allocate(std::size_t size) {
    if (allowance) {
        try {
            allowance->budget.charge(jsonpath::Budget::block(size));
        } catch (const jsonpath::TooLarge&) {
            allowance->exceeded = std::current_exception();
            return nullptr;
        }
    }
    return std::malloc(size);
}

void deallocate(void* block) { std::free(block); }

// What pugixml allocates while it is set, it charges to `budget`.
class Charging {
public:
    explicit Charging(jsonpath::Budget& budget) : reading_{budget} {
        static const bool installed = (pugi::set_memory_management_functions(allocate, deallocate), true);
        (void)installed;
        allowance = &reading_;
    }
    ~Charging() { allowance = nullptr; }
    Charging(const Charging&) = delete;
    Charging& operator=(const Charging&) = delete;
    // Throws what the budget threw inside pugixml.
    void rethrow() const {
        if (reading_.exceeded) std::rethrow_exception(reading_.exceeded);
    }

private:
    Allowance reading_;
};

// The bytes given up: their block goes back to the system, and what the
// budget counted beside them as the text that took their place is counted
// less by them.
void give_up(std::string& bytes, jsonpath::Budget& budget) {
    const std::size_t held = jsonpath::Budget::text(bytes.capacity());
    std::string().swap(bytes);
    budget.release(held);
}

// Converts the document's bytes to UTF-8 by `charset`, counted before the
// text is built (beside the bytes), then gives the bytes up.
void convert(Parsed& doc, std::string_view charset) {
    std::string& bytes = doc.text;
    if (ascii(bytes) && txt::keeps_ascii(charset)) return;
    const auto size = txt::decoded_size(bytes, charset, txt::Invalid::Replace);
    if (!size) return;
    doc.budget.charge(jsonpath::Budget::text(*size));
    auto text = txt::decode(std::string_view(bytes), charset, txt::Invalid::Replace);
    if (!text) return;
    give_up(bytes, doc.budget);
    bytes = std::move(*text);
}

// A code point of a character reference; NUL, surrogates and values past
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    txt::append_utf8(out, static_cast<char32_t>(cp));
}

// The five entities XML predefines, then those HTML text often carries.
constexpr std::size_t XML_ENTITIES = 5;
constexpr std::array<std::pair<std::string_view, unsigned long>, 26> ENTITIES{{
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"euro", 0x20AC},   {"bull", 0x2022},
    {"middot", 0xB7},   {"deg", 0xB0},      {"times", 0xD7},    {"auml", 0xE4},     {"ouml", 0xF6},
    {"uuml", 0xFC},
}};

// A reference at the start of `text` as XML has it ("&#233;", "&#xE9;", one
// of the five entities): its code point and its length, 0 when it is none.
// Its digits may be as many as come; a value past U+10FFFF stays past it.
struct Reference {
    unsigned long cp = 0;
    std::size_t length = 0;
};
Reference xml_reference(std::string_view text) {
    if (!text.starts_with('&')) return {};
    if (text.substr(1).starts_with('#')) {
        const bool hex = text.substr(2).starts_with('x');
        const std::size_t first = hex ? 3 : 2;
        std::size_t i = first;
        unsigned long cp = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            const char lower = static_cast<char>(c | ' ');
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (hex && lower >= 'a' && lower <= 'f')
                digit = static_cast<unsigned>(lower - 'a' + 10);
            else
                break;
            cp = std::min<unsigned long>(cp * (hex ? 16 : 10) + digit, 0x110000);
        }
        if (i == first || i == text.size() || text[i] != ';') return {};
        return {cp, i + 1};
    }
    for (std::size_t e = 0; e < XML_ENTITIES; ++e) {
        const auto& [name, cp] = ENTITIES[e];
        if (text.substr(1, name.size()) == name && text.substr(1 + name.size()).starts_with(';'))
            return {cp, name.size() + 2};
    }
    return {};
}

// Reads the references of a text of the document in place: what one stands
// for never takes more bytes than it does (U+FFFD, for a reference to no
// character, takes three bytes of the four of "&#0;" or more). An "&" that
// starts none stays as written.
void resolve(char* text) {
    char* from = std::strchr(text, '&');
    if (!from) return;
    const char* const end = from + std::strlen(from);
    char* to = from;
    std::string character;
    while (from < end) {
        const Reference reference = xml_reference(std::string_view(from, static_cast<std::size_t>(end - from)));
        if (reference.length) {
            character.clear();
            append_utf8(character, reference.cp);
            to = std::copy(character.begin(), character.end(), to);
            from += reference.length;
        } else {
            *to++ = *from++;
        }
        // The text up to the next "&" moves as one.
        const void* amp = std::memchr(from, '&', static_cast<std::size_t>(end - from));
        const std::size_t run = (amp ? static_cast<const char*>(amp) : end) - from;
        std::memmove(to, from, run);
        to += run;
        from += run;
    }
    *to = '\0';
}

// Every text of the document read: its references resolved (not in CDATA),
// then every name and text made UTF-8, what the bytes held that is not
// reading as U+FFFD. A text made UTF-8 is counted before it is built, and
// held while pugixml copies it (charged as it allocates).
void make_utf8(Parsed& doc, const Charging& charging) {
    const auto valid = [&](const char* text, auto set) {
        if (txt::is_utf8(text)) return;
        const std::size_t size = jsonpath::Budget::text(*txt::decoded_size(text, "utf-8", txt::Invalid::Replace));
        doc.budget.charge(size);
        set(txt::valid_utf8(text).c_str());
        charging.rethrow();
        doc.budget.release(size);
    };
    walk(doc, [&](Node node) {
        if (node.type() != pugi::node_cdata) resolve(const_cast<char*>(node.value()));
        if (node.type() == pugi::node_element) valid(node.name(), [&](const char* name) { node.set_name(name); });
        valid(node.value(), [&](const char* value) {
            if (node.type() != pugi::node_element) {
                node.set_value(value);
                return;
            }
            // An element's own first text cannot be set: it moves to a text
            // node before its children, in the same order.
            node.prepend_child(pugi::node_pcdata).set_value(value);
            const_cast<char*>(node.value())[0] = '\0';
        });
        for (pugi::xml_attribute attribute : node.attributes()) {
            valid(attribute.name(), [&](const char* name) { attribute.set_name(name); });
            resolve(const_cast<char*>(attribute.value()));
            valid(attribute.value(), [&](const char* value) { attribute.set_value(value); });
        }
        return Step::Descend;
    });
}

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

Parsed::Parsed(std::string_view source) : budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT) {}

Result<Document> parse(std::string bytes, std::string_view source, std::string_view charset) {
    if (bytes.size() > disk::MAX_READ_BYTES)
        return fail(fmt::format("XML error: the document is larger than {} MiB", disk::MAX_READ_BYTES >> 20));
    auto doc = std::make_unique<Parsed>(source);
    const Reading read = reading(bytes, charset);
    doc->text = std::move(bytes);
    if (!read.charset.empty()) convert(*doc, read.charset);
    // UTF-8 is read in place, its closing NUL with it as pugixml's own copy
    // would have it: the nodes point into the text. A text pugixml converts
    // itself is made beside it, then the text is given up.
    const bool in_place = read.encoding == pugi::encoding_utf8;
    Charging charging(doc->budget);
    const pugi::xml_parse_result parsed = doc->load_buffer_inplace(
        doc->text.data(), doc->text.size() + (in_place ? 1 : 0), PARSE_OPTIONS, read.encoding);
    charging.rethrow();
    if (!in_place) give_up(doc->text, doc->budget);
    if (!parsed) return fail(fmt::format("XML error: {} at byte {}", parsed.description(), parsed.offset));
    if (!doc->document_element()) return fail("XML error: No document element found at byte 0");
    check_depth(*doc);
    make_utf8(*doc, charging);
    return ok(std::move(doc));
}

Result<Document> decode(std::string bytes, std::string_view source, std::string_view charset) {
    return decode(std::move(bytes), source, charset, [](Result<Document> parsed) { return parsed; });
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

HeldText::HeldText(Node node, jsonpath::Budget& budget) : budget_(budget) {
    if (node.type() == pugi::node_element && !node.first_child()) {
        view_ = node.value();
        return;
    }
    copy_ = text(node, budget);
    view_ = copy_;
}

HeldText::~HeldText() { budget_.release(jsonpath::Budget::text(copy_.size())); }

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

nlohmann::ordered_json to_dict(Parsed& document, Node element) {
    jsonpath::Teardown teardown;
    return dict(element, 1, document.budget, teardown);
}

}  // namespace lib::xml
