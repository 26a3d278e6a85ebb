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
// 15 MiB list of empty texts takes 400 MB once decoded). Decoding takes a
// time linear in the text: the keys of an object are found by an index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// What decoding one JSON text may take: the text itself while it is held
// (all of it, or what is left of a text given up), the values built, and
// the most held beside them at one time (the parser's buffers, or the stack
// that takes the value apart again), as the decoding really holds them:
// every valid text whose values fit decodes, up to lib::disk::MAX_READ_BYTES
// of it. An answer of ordinary records (ids, names, dates, flags, about 340
// bytes each) takes about 3.5 times its text once decoded: 30 000 of them,
// 10 MB, fit when the text is given up. A run peaks at about 5 MiB above
// what its decoding holds (bench/decode-notes.md).
inline constexpr std::size_t MAX_DECODE_BYTES = std::size_t{36} << 20;
inline constexpr const char* MAX_DECODE_TEXT = "36 MiB";

// The value of a JSON text from outside; none when the text is not JSON.
// Throws TooDeep for a text nested deeper than MAX_DEPTH, and TooLarge
// ("<source> takes more than 36 MiB to decode") as soon as decoding it takes
// more than MAX_DECODE_BYTES, so the catch-all ends the run UNKNOWN naming
// the limit whatever the caller does with a text that is merely not JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse(std::string_view text, std::string_view source = "JSON");
// The same for a text the caller gives up (an answer read for its values
// alone): the pages of it that the parser has read are given back to the
// system as it goes, so the text and its values are not held whole at once
// and the budget counts what is left of the text.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse(std::string&& text, std::string_view source = "JSON");
[[nodiscard]] std::optional<nlohmann::ordered_json> parse(const char* text, std::string_view source = "JSON");

// The heap that decoding takes, estimated from above for glibc's malloc and
// libstdc++'s containers: the values built, and beside them the most that
// is held at one time for them (the parser's buffers while it reads, or the
// stack that takes the value apart again); throws TooLarge past the limit.
// parse() keeps one; lib::xml keeps one while it turns a document into
// values.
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
    // next block of its size, a large one goes back to the system.
    void release(std::size_t bytes);
    // Counts `bytes` held beside the values at some time of the decoding:
    // of all such, only the most counts, since they are not held at once
    // (the parser's buffers are freed before the value is taken apart).
    void beside(std::size_t bytes);
    // Makes room for one more element in `elements`, a vector, and counts
    // it: when it is full its elements move to a larger block (grown()),
    // and the old block is freed only after that.
    template <class Vector>
    void room(Vector& elements) {
        if (elements.size() < elements.capacity()) return;
        const std::size_t element = sizeof(typename Vector::value_type);
        const std::size_t capacity = grown(elements.capacity(), element);
        charge(block(capacity * element));
        if (elements.capacity()) release(block(elements.capacity() * element));
        elements.reserve(capacity);
    }
    // The same for one more element in a list.
    void room(nlohmann::ordered_json& list) { room(list.get_ref<nlohmann::ordered_json::array_t&>()); }
    // The capacity a full vector of `capacity` elements of `element` bytes
    // grows to: twice as many, or half as many more once it takes a
    // mapping of its own, so that a long list holds less room unused.
    [[nodiscard]] static std::size_t grown(std::size_t capacity, std::size_t element);

private:
    void check() const;

    std::string source_;
    std::size_t limit_;
    const char* limit_text_;
    std::size_t spent_ = 0;
    std::size_t beside_ = 0;
};

namespace detail {
// Whether nlohmann's parser reads `text` to its end without stopping at an
// error, as parse() tells before parsing it (it charges for the texts of an
// error only when one comes); a number that may be past a double's range
// counts as an error. Throws TooDeep as parse() does.
[[nodiscard]] bool reads_whole(std::string_view text);
// A hash of `bytes` under a key drawn once per process (SipHash-1-3), so
// that a peer cannot choose keys that fall on one slot of an index.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes);
}  // namespace detail

// An index of the keys of an object's members while it is built (a vector
// of key and value pairs that grows at its end), so that finding a key takes
// the same time however many the object holds; up to a few members a key is
// found by comparing it with each.
class KeyIndex {
public:
    // The position of the member named `key`, or none.
    template <class Entries>
    [[nodiscard]] std::optional<std::size_t> find(const Entries& entries, std::string_view key) const {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries.begin()[i].first == key) return i;
            return std::nullopt;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = detail::keyed_hash(key) & mask; slots_[slot]; slot = (slot + 1) & mask)
            if (entries.begin()[slots_[slot] - 1].first == key) return slots_[slot] - 1;
        return std::nullopt;
    }
    // Indexes the last member of `entries`, just added.
    template <class Entries>
    void add(const Entries& entries, Budget& budget) {
        if (entries.size() < INDEXED_FROM) return;
        if (2 * entries.size() > slots_.size()) {
            resize(std::max(2 * entries.size(), reserved_), budget);
            for (std::size_t i = 0; i < entries.size(); ++i) put(entries.begin()[i].first, i);
        } else {
            put(entries.back().first, entries.size() - 1);
        }
    }
    // Sizes the index for `count` members at once.
    void reserve(std::size_t count) { reserved_ = count; }
    // Frees the index.
    void clear(Budget& budget) { resize(0, budget); }

private:
    static constexpr std::size_t INDEXED_FROM = 16;
    void resize(std::size_t members, Budget& budget);
    void put(std::string_view key, std::size_t position);

    // The positions (plus one) of the members by the hash of their key,
    // found by linear probing; 0 where there is none.
    std::vector<std::uint32_t> slots_;
    std::size_t reserved_ = 0;
};

// The members of an object being built, in their order. An object itself
// copies every member, whole, each time it grows (its keys are const, so
// libstdc++ cannot move them), which takes the memory of all it holds again:
// objects whose size is not known ahead are built from these and take them
// once they are complete.
class Members {
public:
    // The value of the member named `key`, and whether it is new: the first
    // member of that name, or a null one added after the others (counted in
    // `budget`).
    [[nodiscard]] std::pair<nlohmann::ordered_json*, bool> member(std::string_view key, Budget& budget);
    // Moves the members into `object` (an empty object), in their order,
    // counts the block they take there and frees their own.
    void move_into(nlohmann::ordered_json& object, Budget& budget);

private:
    using Member = std::pair<std::string, nlohmann::ordered_json>;
    std::vector<Member> members_;
    KeyIndex index_;
};

// What destroying a value being built would hold at once, counted in a
// budget as the value grows (Budget::beside()): nlohmann's destructor moves
// the elements of each list and object it takes apart onto a vector of its
// own, which reserves the top's elements and grows by doubling past them.
// That vector holds at most the elements of the lists and objects on one
// path from the top.
class Teardown {
public:
    // A list or object opens inside the innermost open one, or at the top.
    void open() { open_.push_back({}); }
    // One more element in the innermost open list or object.
    void added(Budget& budget);
    // The innermost open list or object is complete.
    void close();

private:
    struct Level {
        std::size_t size = 0;
        std::size_t deepest = 0;  // the most one of its closed lists and objects holds on a path
    };
    std::vector<Level> open_;
    std::size_t top_ = 0;  // the elements of the top list or object
    // The sum of the sizes and deepest paths of the open lists and objects,
    // and its most.
    std::size_t pending_ = 0;
    std::size_t most_ = 0;
};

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
