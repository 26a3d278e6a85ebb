// Reading values out of JSON answers by their path. A path is the keys from
// the top down, joined by "." ("results.current.version"); a part made of
// digits indexes into a list ("items.0.name"). A value the answer lacks is a
// failure that names the path, so the catch-all's UNKNOWN tells the admin
// what the device or service did not send.
//
// JSON that comes from outside (HTTP answers, command output, files, the
// cache) is parsed here and nowhere else: a text nested deeper than
// MAX_DEPTH is refused before it is parsed, since writing such a value out
// again (dump(), lib::txt::json2str) takes one stack frame per level; and a
// text whose decoding would take more than MAX_DECODE_BYTES is refused while
// it is parsed, since a value takes several times the bytes of its text (a
// 15 MiB list of empty texts takes 400 MB once decoded).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib::jsonpath {

// Thrown by get() with the text: missing "<path>" in the answer.
struct Missing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown where a number or a list is read and something else is there, with
// the text: "<path>" is no number (no list) in the answer: <value>.
struct WrongType : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown by parse() with the text: JSON nested deeper than <MAX_DEPTH> levels.
struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown by parse() and by lib::xml with the text: <source> takes more than
// <limit> to decode.
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lists and objects nested in one another at most this deep.
inline constexpr int MAX_DEPTH = 100;

// What decoding one JSON text may take: the values built and the parser's
// own buffers, estimated from above. With a text of at most
// lib::disk::MAX_READ_BYTES beside it, a run stays within 64 MB.
inline constexpr std::size_t MAX_DECODE_BYTES = std::size_t{32} << 20;
inline constexpr const char* MAX_DECODE_TEXT = "32 MiB";

// The value of a JSON text from outside; none when the text is not JSON.
// Throws TooDeep for a text nested deeper than MAX_DEPTH, and TooLarge
// ("<source> takes more than 32 MiB to decode") as soon as decoding it takes
// more than MAX_DECODE_BYTES, so the catch-all ends the run UNKNOWN naming
// the limit whatever the caller does with a text that is merely not JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse(std::string_view text, std::string_view source = "JSON");

// The heap that JSON values take while they are built, estimated from above
// for glibc's malloc and libstdc++'s containers; throws TooLarge past the
// limit. parse() keeps one; lib::xml keeps one while it turns a document
// into values.
class Budget {
public:
    // `source` names the text in the failure ("JSON", "The answer of <url>").
    Budget(std::string_view source, std::size_t limit, const char* limit_text);

    // The heap of one block of `bytes` requested from malloc.
    [[nodiscard]] static std::size_t block(std::size_t bytes);
    // The heap of a text of `length` bytes built in one go (not grown).
    [[nodiscard]] static std::size_t text(std::size_t length);

    // Counts `bytes` more; throws TooLarge past the limit.
    void charge(std::size_t bytes);
    // Counts the heap the value takes of its own: a text's, or the empty
    // list's or object's.
    void hold(const nlohmann::ordered_json& value);
    // Counts a block of `bytes` freed: a small one is taken again by the
    // next block of its size, a large one may stay in the heap unused.
    void release(std::size_t bytes);
    // Counts `values` more that destroying the value holds at once:
    // nlohmann's destructor moves the elements of each list and object it
    // takes apart onto a vector of its own, which grows by doubling.
    void pending(std::size_t values);
    // Counts what adding one element to a vector of `size` elements of
    // `element` bytes in `capacity` takes: they move to a block twice the
    // size when it is full, and the old block is freed only after that.
    void room(std::size_t size, std::size_t capacity, std::size_t element);
    // The same for one more element in a list.
    void room(const nlohmann::ordered_json& list);

private:
    std::string source_;
    std::size_t limit_;
    const char* limit_text_;
    std::size_t spent_ = 0;
};

// The members of an object being built. An object itself copies every
// member, whole, each time it grows (its keys are const, so libstdc++ cannot
// move them), which takes the memory of all it holds again: objects are
// built from these and take them once they are complete.
using Members = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// Moves the members into `object` (an empty object), in their order, and
// counts the block they take.
void move_members(Members& members, nlohmann::ordered_json& object, Budget& budget);

// The value at `path`, or nullptr when any part of the way is missing (a key
// the object lacks, an index past the list's end, a scalar on the way).
[[nodiscard]] const nlohmann::ordered_json* find(const nlohmann::ordered_json& answer, std::string_view path);

// The value at `path`; throws Missing when it is not there.
[[nodiscard]] const nlohmann::ordered_json& get(const nlohmann::ordered_json& answer, std::string_view path);

// The number at `path` (true and false are no numbers); throws Missing when
// it is not there and WrongType when it is something else.
[[nodiscard]] const nlohmann::ordered_json& get_number(const nlohmann::ordered_json& answer, std::string_view path);

// The number at `path`, or nullptr when it is missing or null; throws
// WrongType for any other value.
[[nodiscard]] const nlohmann::ordered_json* find_number(const nlohmann::ordered_json& answer, std::string_view path);

// The number at `path`: a JSON number, or a text that reads as a finite
// number (APIs send figures such as "12.34" as text too). Throws Missing when
// the value is not there and WrongType for anything else (yes/no values,
// null, other texts, lists, objects).
[[nodiscard]] double number(const nlohmann::ordered_json& answer, std::string_view path);
// The list at `path`; throws Missing or WrongType.
[[nodiscard]] const nlohmann::ordered_json& list(const nlohmann::ordered_json& answer, std::string_view path);

// Whether a value of an answer counts as set, as flags are sent as yes/no
// or as 0/1: everything but null, false, 0 and empty texts, lists and
// objects.
[[nodiscard]] bool truthy(const nlohmann::ordered_json& value);

}  // namespace lib::jsonpath
