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
using Document = std::unique_ptr<pugi::xml_document>;

// What one document may take beside its text (its nodes and attributes,
// 64 and 40 bytes each, and what the UTF-8 text of a document in another
// encoding takes beyond the bytes it came from, counted before it is
// made), and what its dictionary view (to_dict()) or a reader's texts
// (text(node, budget)) may take: smaller than JSON's budget, since pugixml
// keeps a copy of the text and readers build their records beside the
// document.
inline constexpr std::size_t MAX_DECODE_BYTES = std::size_t{8} << 20;
inline constexpr const char* MAX_DECODE_TEXT = "8 MiB";

// How the bytes of a text are read.
enum class Encoding {
    // By its byte order mark (UTF-16, UTF-32), else by its XML declaration
    // (ISO-8859-1 or Latin-1 there), else as UTF-8: a file, a canned
    // answer, an HTTP answer whose bytes the client kept as they came.
    Declared,
    // As UTF-8, whatever its declaration names: a text already converted to
    // UTF-8, as an HTTP answer the client decoded by the charset its
    // Content-Type named (converted once more by a declared ISO-8859-1, each
    // of its characters past ASCII would become two).
    Utf8,
};

// The encoding of an HTTP answer's text by the charset the client converted
// it from (lib::url::ExtendedResponse::decoded_from, lib::api::Answer's):
// Utf8 when there is one, Declared when the text is the bytes as they came.
[[nodiscard]] Encoding answer_encoding(std::string_view decoded_from);

// The parsed document, or the error text "XML error: <what> at byte <n>".
// Texts beyond lib::disk::MAX_READ_BYTES are refused as well. Elements
// nested deeper than lib::jsonpath::MAX_DEPTH levels throw
// lib::jsonpath::TooDeep ("XML nested deeper than 100 levels"), as JSON
// does, and a document that takes more than MAX_DECODE_BYTES throws
// lib::jsonpath::TooLarge ("<source> takes more than 8 MiB to decode") as
// soon as it does, so the catch-all ends the run UNKNOWN whatever the caller
// does with a text that is merely not XML. The functions below walk
// documents without recursion.
[[nodiscard]] Result<Document> parse(std::string_view text, std::string_view source = "XML",
                                     Encoding encoding = Encoding::Declared);

// An answer read as XML with the budget's failure as a Result, for readers
// that end the run with the text: `read` is given what parse() gives (the
// document, or "XML error: ...") and returns a Result; when parse(), or a
// to_dict() that `read` calls, takes more than MAX_DECODE_BYTES, the
// failure is the text of lib::jsonpath::TooLarge instead ("<source> takes
// more than 8 MiB to decode"; lib::url::answer_source() names an answer by
// its URL). TooDeep is still thrown. The encoding is the answer's
// (answer_encoding()).
template <class Read>
[[nodiscard]] auto decode(std::string_view text, std::string_view source, Encoding encoding, Read read)
    -> decltype(read(Result<Document>{})) {
    try {
        return read(parse(text, source, encoding));
    } catch (const jsonpath::TooLarge& e) {
        return fail(e.what());
    }
}
// The same for a reader that takes the document as it is.
[[nodiscard]] Result<Document> decode(std::string_view text, std::string_view source, Encoding encoding);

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
// past it), for readers that build records out of a document.
[[nodiscard]] std::string text(Node node, jsonpath::Budget& budget);

// The child element reached by the names of `path` joined by "/", one
// level each ("func/ownContent/root"); an empty node when one is missing.
// For a repeated name the first element of that name is taken.
[[nodiscard]] Node path(Node from, std::string_view path);

// The element as a dictionary, the view of appliances whose answers are
// plain records: an element with child elements becomes an object of them
// by name (an element that occurs more than once under the same parent a
// list of them, in document order), a leaf its text (CDATA included), an
// empty leaf null. Attributes, comments and text beside child elements are
// left out. An element nested deeper than lib::jsonpath::MAX_DEPTH levels
// throws lib::jsonpath::TooDeep; a view that takes more than
// MAX_DECODE_BYTES throws lib::jsonpath::TooLarge, as parse() does.
[[nodiscard]] nlohmann::ordered_json to_dict(Node element, std::string_view source = "XML");

// The plain text of an HTML fragment: tags, comments and the contents of
// script and style elements removed, character references and the common
// named entities decoded (an unknown entity stays as written). Linear in
// the length of the fragment.
[[nodiscard]] std::string html_text(std::string_view html);

}  // namespace lib::xml
