// XML and HTML from outside (feeds, appliance answers) read safely: XML is
// parsed by pugixml with nothing fetched or expanded (a document type
// declaration is skipped, no external entity or DTD is loaded, entities other
// than the five predefined ones and character references stay as written),
// and HTML fragments are reduced to their plain text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "lib/core/jsonpath.hpp"
#include "lib/core/result.hpp"

namespace lib::xml {

inline constexpr const char* VERSION = "2024041501";

using Node = pugi::xml_node;

// What one document and what is read out of it may take beside the text
// it was read from, all held at once: its nodes and attributes (64 and 40
// bytes each; the first text of an element is kept in the element), a
// text converted from another encoding (whole while the bytes it came from
// are held, then for what it takes beyond them), and what readers build
// from it (the dictionary view of to_dict(), the texts a reader takes with
// text(node, budget) and what it makes of them, such as a table), each for
// as long as it is held: a text freed is given back (HeldText). An RSS feed
// of short ordinary items takes a little more than its own size beside it,
// 16 MiB of them about 20 MiB (bench/decode-notes.md).
inline constexpr std::size_t MAX_DECODE_BYTES = std::size_t{24} << 20;
inline constexpr const char* MAX_DECODE_TEXT = "24 MiB";

// A parsed document: pugixml's tree, the UTF-8 text its nodes point into,
// and the budget of all the document and what is read from it take.
struct Parsed : pugi::xml_document {
    explicit Parsed(std::string_view source);
    std::string text;
    jsonpath::Budget budget;
};
using Document = std::unique_ptr<Parsed>;

// The document of `bytes`, read in the encoding they are in, as RFC 7303
// has an XML answer read: a byte order mark (UTF-8, UTF-16, UTF-32) first,
// then `charset`, the charset named beside the bytes (an HTTP answer's
// Content-Type: lib::url::ExtendedResponse::charset; UTF-8 and US-ASCII
// too), then the encoding its XML declaration names, else UTF-8 (or UTF-16
// or UTF-32 without a mark, by the bytes of its first "<", white space
// before it or not; so is a UTF-16 or UTF-32 named without its order).
// Files and canned answers have no `charset`. Every charset
// lib::txt::decode() knows is read; a name it does not know counts as none;
// bytes that are all ASCII are converted too where ASCII bytes are not
// themselves (UTF-7, ISO-2022, EBCDIC). The texts of
// the document (element and attribute names, texts, attribute values) are
// UTF-8, always: a sequence that is not valid in the encoding it was read
// in reads as U+FFFD, and so does a character reference to no character
// (NUL, a surrogate, past U+10FFFF), one for each.
//
// Fails with "XML error: <what> at byte <n>" (the byte of the text read as
// UTF-8); bytes beyond lib::disk::MAX_READ_BYTES are refused as well.
// Elements nested deeper than lib::jsonpath::MAX_DEPTH levels throw
// lib::jsonpath::TooDeep ("XML nested deeper than 100 levels"), as JSON
// does, and a document that takes more than MAX_DECODE_BYTES throws
// lib::jsonpath::TooLarge ("<source> takes more than 24 MiB to decode") as
// soon as it does, so the catch-all ends the run UNKNOWN whatever the caller
// does with a text that is merely not XML. The functions below walk
// documents without recursion.
[[nodiscard]] Result<Document> parse(std::string bytes, std::string_view source = "XML",
                                     std::string_view charset = {});

// An answer read as XML with the budget's failure as a Result, for readers
// that end the run with the text: `read` is given what parse() gives (the
// document, or "XML error: ...") and returns a Result; when parse(), or a
// to_dict() or text(node, budget) that `read` calls, takes more than
// MAX_DECODE_BYTES, the failure is the text of lib::jsonpath::TooLarge
// instead ("<source> takes more than 24 MiB to decode";
// lib::url::answer_source() names an answer by its URL). TooDeep is still
// thrown.
template <class Read>
[[nodiscard]] auto decode(std::string bytes, std::string_view source, std::string_view charset, Read read)
    -> decltype(read(Result<Document>{})) {
    try {
        return read(parse(std::move(bytes), source, charset));
    } catch (const jsonpath::TooLarge& e) {
        return fail(e.what());
    }
}
// The same for a reader that takes the document as it is.
[[nodiscard]] Result<Document> decode(std::string bytes, std::string_view source, std::string_view charset = {});

// The first element named `name` below `from` (at any depth, in document
// order); an empty node when there is none. Names are compared whole,
// prefix included ("atom:link" is not "link").
[[nodiscard]] Node find(Node from, std::string_view name);
// Every element named `name` below `from`, in document order.
[[nodiscard]] std::vector<Node> find_all(Node from, std::string_view name);
// The text of an element and of everything inside it (CDATA included),
// in document order.
[[nodiscard]] std::string text(Node node);
// The same, counted in `budget` before it is built (lib::jsonpath::TooLarge
// past it), for readers that build records out of a document; the text
// stays counted, as the record that holds it.
[[nodiscard]] std::string text(Node node, jsonpath::Budget& budget);

// A text of a document that a reader holds for a while. The text of an
// element that holds nothing but its one text is read where it is; any
// other (an element with child elements or CDATA, a node that is no
// element) is copied by text(node, budget) and given back to the budget
// when the HeldText goes.
class HeldText {
public:
    HeldText(Node node, jsonpath::Budget& budget);
    ~HeldText();
    HeldText(const HeldText&) = delete;
    HeldText& operator=(const HeldText&) = delete;
    [[nodiscard]] std::string_view operator*() const { return view_; }
    [[nodiscard]] const std::string_view* operator->() const { return &view_; }

private:
    jsonpath::Budget& budget_;
    std::string copy_;
    std::string_view view_;
};

// The child element reached by the names of `path` joined by "/", one
// level each ("func/ownContent/root"); an empty node when one is missing.
// For a repeated name the first element of that name is taken.
[[nodiscard]] Node path(Node from, std::string_view path);

// An element of `document` as a dictionary, the view of appliances whose
// answers are plain records: an element with child elements becomes an
// object of them by name (an element that occurs more than once under the
// same parent a list of them, in document order), a leaf its text (CDATA
// included), an empty leaf null. Attributes, comments and text beside child
// elements are left out. An element nested deeper than
// lib::jsonpath::MAX_DEPTH levels throws lib::jsonpath::TooDeep; the view is
// counted in the document's budget, and past it throws
// lib::jsonpath::TooLarge, as parse() does.
[[nodiscard]] nlohmann::ordered_json to_dict(Parsed& document, Node element);

// The plain text of an HTML fragment: tags, comments and the contents of
// script and style elements removed, character references and the common
// named entities decoded (an unknown entity stays as written). Linear in
// the length of the fragment.
[[nodiscard]] std::string html_text(std::string_view html);

}  // namespace lib::xml
