#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/random.h>

namespace lib::jsonpath {

namespace {

using json = nlohmann::ordered_json;

// What nlohmann's lexer holds for a text. It keeps every byte it reads from
// the start of one string or number to the start of the next (whitespace,
// brackets and literals in between included), and a string or number
// decoded. Only at a syntax error does the parser build texts of what it
// kept, which quote it with control characters written as "<U+000A>".
struct Reading {
    std::size_t kept = 0;   // the most bytes kept at once
    std::size_t value = 0;  // the longest string or number
    std::size_t error = 0;  // what an error's text quotes, as written there; 0 when no error comes
};

// Reads the text the way nlohmann's parser does, to tell what it will keep
// and whether, and where, it stops at an error: a valid text never builds
// an error's texts, so only an invalid one is charged for them. Throws
// TooDeep for lists and objects nested deeper than MAX_DEPTH.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    Reading read() {
        if (at(0) == 0xEF) {  // a byte order mark, which the parser skips
            if (at(1) != 0xBB) return fail(1);
            if (at(2) != 0xBF) return fail(2);
            i_ = 3;
        }
        std::string containers;  // "[" and "{" of the open lists and objects
        enum class Want { Value, ValueOrEnd, Key, KeyOrEnd, Colon, CommaOrEnd, End } want = Want::Value;
        for (;;) {
            const Token token = next();
            if (token == Token::Failed) return reading_;
            const char closing = containers.empty() ? 0 : containers.back() == '[' ? ']' : '}';
            const bool closes = token == Token::Close && text_[i_ - 1] == closing;
            bool value = false;
            switch (want) {
                case Want::ValueOrEnd:
                case Want::Value:
                    if (want == Want::ValueOrEnd && closes) break;
                    if (token == Token::Open) {
                        containers += text_[i_ - 1];
                        if (containers.size() > MAX_DEPTH)
                            throw TooDeep(fmt::format("JSON nested deeper than {} levels", MAX_DEPTH));
                        want = containers.back() == '[' ? Want::ValueOrEnd : Want::KeyOrEnd;
                        continue;
                    }
                    if (token != Token::Scalar && token != Token::String) return fail(i_);
                    value = true;
                    break;
                case Want::KeyOrEnd:
                case Want::Key:
                    if (want == Want::KeyOrEnd && closes) break;
                    if (token != Token::String) return fail(i_);
                    want = Want::Colon;
                    continue;
                case Want::Colon:
                    if (token != Token::Colon) return fail(i_);
                    want = Want::Value;
                    continue;
                case Want::CommaOrEnd:
                    if (token == Token::Comma) {
                        want = containers.back() == '[' ? Want::Value : Want::Key;
                        continue;
                    }
                    if (!closes) return fail(i_);
                    break;
                case Want::End:
                    if (token != Token::End) return fail(i_);
                    reading_.kept = std::max(reading_.kept, i_ - run_);
                    return reading_;
            }
            if (!value) containers.pop_back();  // a list or object closed
            want = containers.empty() ? Want::End : Want::CommaOrEnd;
        }
    }

private:
    enum class Token { Open, Close, Comma, Colon, String, Scalar, End, Failed };

    int at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

    // The parser stops at an error once it has read up to `end`, and
    // builds its texts of what it kept.
    Reading fail(std::size_t end) {
        end = std::min(std::max(end, i_ + 1), text_.size());
        const std::size_t kept = end - run_;
        reading_.kept = std::max(reading_.kept, kept);
        reading_.value = std::max(reading_.value, kept);
        // The last byte may be a control character, written as 8.
        reading_.error = kept + 7 * controls_ + 8;
        return reading_;
    }
    // A string or number starts at i_: the lexer keeps anew from there.
    void restart() {
        reading_.kept = std::max(reading_.kept, i_ - run_);
        run_ = i_;
        controls_ = 0;
    }
    // Reads the next token, with the whitespace before it.
    Token next() {
        for (; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            if (c == '\t' || c == '\n' || c == '\r')
                ++controls_;
            else if (c != ' ')
                break;
        }
        const int c = at(i_);
        switch (c) {
            case -1: return Token::End;
            case '[': case '{': ++i_; return Token::Open;
            case ']': case '}': ++i_; return Token::Close;
            case ',': ++i_; return Token::Comma;
            case ':': ++i_; return Token::Colon;
            case '"': return string() ? Token::String : Token::Failed;
            case 't': return literal("true") ? Token::Scalar : Token::Failed;
            case 'f': return literal("false") ? Token::Scalar : Token::Failed;
            case 'n': return literal("null") ? Token::Scalar : Token::Failed;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number() ? Token::Scalar : Token::Failed;
                fail(i_);
                return Token::Failed;
        }
    }
    bool literal(std::string_view word) {
        for (const char c : word) {
            if (at(i_) != static_cast<unsigned char>(c)) {
                fail(i_);
                return false;
            }
            ++i_;
        }
        return true;
    }
    bool digits() {
        const std::size_t from = i_;
        while (at(i_) >= '0' && at(i_) <= '9') ++i_;
        return i_ > from;
    }
    bool number() {
        restart();
        if (at(i_) == '-') ++i_;
        const std::size_t whole = i_;
        if (at(i_) == '0')
            ++i_;
        else if (!digits())
            {
                fail(i_);
                return false;
            }
        const std::size_t whole_digits = i_ - whole;
        if (at(i_) == '.') {
            ++i_;
            if (!digits()) {
                fail(i_);
                return false;
            }
        }
        bool exponent = false;
        if (at(i_) == 'e' || at(i_) == 'E') {
            ++i_;
            if (at(i_) == '+' || at(i_) == '-') ++i_;
            if (!digits()) {
                fail(i_);
                return false;
            }
            exponent = true;
        }
        reading_.value = std::max(reading_.value, i_ - run_);
        // A number past the range of a double is an error of the parser's,
        // once it has read it whole.
        if (exponent || whole_digits > 300) reading_.error = std::max(reading_.error, i_ - run_ + 8);
        return true;
    }
    // Continuation bytes of UTF-8 from i_ on, the first in [low, high].
    bool continued(int count, int low, int high) {
        for (int k = 0; k < count; ++k, low = 0x80, high = 0xBF) {
            const int c = at(++i_);
            if (c < low || c > high) {
                fail(i_);
                return false;
            }
        }
        return true;
    }
    int hex4(std::size_t from) const {
        int cp = 0;
        for (std::size_t k = from; k < from + 4; ++k) {
            const int c = at(k);
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return -1;
            cp = cp * 16 + digit;
        }
        return cp;
    }
    bool string() {
        restart();
        for (++i_;; ++i_) {
            const int c = at(i_);
            if (c == '"') break;
            if (c < 0x20) {
                fail(i_);
                return false;
            }  // the end of the text too
            if (c == '\\') {
                const int escaped = at(++i_);
                if (escaped == 'u') {
                    const int cp = hex4(i_ + 1);
                    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
                        fail(i_ + 5);
                        return false;
                    }
                    i_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        const int low = at(i_ + 1) == '\\' && at(i_ + 2) == 'u' ? hex4(i_ + 3) : -1;
                        if (low < 0xDC00 || low > 0xDFFF) {
                            fail(i_ + 7);
                            return false;
                        }
                        i_ += 6;
                    }
                } else if (escaped < 0 ||
                           std::string_view("\"\\/bfnrt").find(static_cast<char>(escaped)) == std::string_view::npos) {
                    {
                fail(i_);
                return false;
            }
                }
            } else if (c >= 0x80) {
                bool ok = false;
                if (c >= 0xC2 && c <= 0xDF) ok = continued(1, 0x80, 0xBF);
                else if (c == 0xE0) ok = continued(2, 0xA0, 0xBF);
                else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) ok = continued(2, 0x80, 0xBF);
                else if (c == 0xED) ok = continued(2, 0x80, 0x9F);
                else if (c == 0xF0) ok = continued(3, 0x90, 0xBF);
                else if (c >= 0xF1 && c <= 0xF3) ok = continued(3, 0x80, 0xBF);
                else if (c == 0xF4) ok = continued(3, 0x80, 0x8F);
                else fail(i_);
                if (!ok) return false;
            }
        }
        ++i_;
        reading_.value = std::max(reading_.value, i_ - run_);
        return true;
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::size_t run_ = 0;       // where the bytes the lexer keeps now start
    std::size_t controls_ = 0;  // the tabs and line breaks among them
    Reading reading_;
};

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
// doubling, never shrunk), and on a syntax error the texts of the error,
// which hold up to five times what it kept as written there.
std::size_t lexer_bytes(const Reading& reading) {
    std::size_t bytes = 5 * reading.error;
    if (reading.kept) bytes += Budget::block(doubled(1, reading.kept));
    if (reading.value > INNER_TEXT) bytes += Budget::block(doubled(INNER_TEXT, reading.value) + 1);
    return bytes;
}

// What nlohmann's destructor holds while it takes apart a value whose top
// list or object holds `top` elements, when its stack reaches `most`: it
// reserves room for the top's elements, and past them grows by doubling,
// the old block freed once the new one is filled.
std::size_t stack_bytes(std::size_t top, std::size_t most) {
    if (most <= top) return top ? Budget::block(top * sizeof(json)) : 0;
    const std::size_t capacity = doubled(std::max<std::size_t>(top, 1), most);
    return Budget::block(capacity * sizeof(json)) + Budget::block(capacity / 2 * sizeof(json));
}

// Builds the value of a text from the parser's events as nlohmann's own
// builder does, counting what each value takes before it is added, and what
// destroying the value would hold at once.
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
        // A repeated key takes the new value in its first place, as in
        // nlohmann's own objects.
        const auto [value, added] = open_.back().members.member(name, budget_);
        if (added) teardown_.added(budget_);
        member_ = value;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    struct Open {
        json* value;
        Members members{};  // an object's, until it is closed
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
            teardown_.added(budget_);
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
        teardown_.open();
        return true;
    }
    bool close() {
        Open& closed = open_.back();
        if (closed.value->is_object()) closed.members.move_into(*closed.value, budget_);
        open_.pop_back();
        teardown_.close();
        return true;
    }

    json& root_;
    Budget& budget_;
    std::vector<Open> open_;  // the lists and objects not yet closed, outermost first
    json* member_ = nullptr;  // the member whose key was read last
    Teardown teardown_;
};

// Takes a value apart from its last element on, each list and object
// emptied before it goes: nlohmann's destructor would first move all the
// elements of a large one onto a stack of its own.
void take_apart(json& value) {
    std::vector<json*> path{&value};
    while (!path.empty()) {
        json& node = *path.back();
        json* last = nullptr;
        if (node.is_array() && !node.empty()) last = &node.get_ref<json::array_t&>().back();
        if (node.is_object() && !node.empty()) last = &node.get_ref<json::object_t&>().back().second;
        if (!last) {
            path.pop_back();
        } else if ((last->is_array() || last->is_object()) && !last->empty()) {
            path.push_back(last);
        } else if (node.is_array()) {
            node.get_ref<json::array_t&>().pop_back();
        } else {
            node.get_ref<json::object_t&>().pop_back();
        }
    }
}

// A text the parser reads once from its start to its end, whose pages are
// given back to the system once the reading has passed them: the parser
// never reads a byte again (its lexer keeps its own copy of a token), so a
// decoding holds its values and what is left of the text, not both whole.
// A page given back reads as zeros afterwards, so only a text the caller
// gave up is read so.
class Consumed {
public:
    // Reads `text` through begin() and end(), counting what it gives back
    // in `budget`.
    Consumed(std::string& text, Budget& budget) : text_(text), budget_(budget) {
        if (text.size() < 2 * STEP) return;
        given_back_ = page_after(text.data());
        mark_ = text.data() + STEP;
    }
    Consumed(const Consumed&) = delete;
    Consumed& operator=(const Consumed&) = delete;

    struct Reader {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        const char& operator*() const { return *at; }
        Reader& operator++() {
            if (++at == consumed->mark_) consumed->passed(at);
            return *this;
        }
        bool operator==(const Reader& other) const { return at == other.at; }

        const char* at;
        Consumed* consumed;
    };
    [[nodiscard]] Reader begin() { return {text_.data(), this}; }
    [[nodiscard]] Reader end() { return {text_.data() + text_.size(), this}; }

private:
    // Pages are given back a few at a time.
    static constexpr std::size_t STEP = 256 * 1024;

    // The start of the page that holds `at`, or of the next one.
    static const char* page_of(const char* at) {
        return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) / PAGE * PAGE);
    }
    static const char* page_after(const char* at) { return page_of(at + PAGE - 1); }
    // Gives back the whole pages before `at`, and sets the next mark.
    void passed(const char* at) {
        const char* until = page_of(at);
        if (until > given_back_ &&
            ::madvise(const_cast<char*>(given_back_), until - given_back_, MADV_DONTNEED) == 0) {
            budget_.release(until - given_back_);
            given_back_ = until;
        }
        const std::size_t left = text_.data() + text_.size() - at;
        mark_ = left > STEP ? at + STEP : nullptr;
    }

    std::string& text_;
    Budget& budget_;
    const char* given_back_ = nullptr;  // the pages before it are given back
    const char* mark_ = nullptr;        // where the reading gives back pages next; none at the end
};

// Decodes `text` under `budget` (which has counted the text) as parse()
// does; `read` calls json::sax_parse with the builder it is given.
template <class Read>
std::optional<json> decode(std::string_view text, Budget& budget, Read read) {
    budget.beside(lexer_bytes(Scanner(text).read()));
    json value;
    try {
        Builder builder(value, budget);
        if (!read(builder)) return std::nullopt;
    } catch (const TooLarge&) {
        take_apart(value);
        throw;
    }
    return value;
}

}  // namespace

namespace detail {
bool reads_whole(std::string_view text) { return Scanner(text).read().error == 0; }

std::uint64_t keyed_hash(std::string_view bytes) {
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint64_t, 2> drawn{};
        if (::getrandom(drawn.data(), sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn))
            drawn = {reinterpret_cast<std::uintptr_t>(&drawn), static_cast<std::uint64_t>(::time(nullptr))};
        return drawn;
    }();
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    const auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        v3 ^= word, round(), v0 ^= word;
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
    v3 ^= last, round(), v0 ^= last;
    v2 ^= 0xff, round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}
}  // namespace detail

Budget::Budget(std::string_view source, std::size_t limit, const char* limit_text)
    : source_(source), limit_(limit), limit_text_(limit_text) {}

std::size_t Budget::block(std::size_t bytes) {
    if (bytes >= MMAP_THRESHOLD) return (bytes + 2 * HEADER + PAGE - 1) / PAGE * PAGE;
    return std::max(MIN_BLOCK, (bytes + HEADER + ALIGN - 1) / ALIGN * ALIGN);
}

std::size_t Budget::text(std::size_t length) { return length > INNER_TEXT ? block(length + 1) : 0; }

void Budget::check() const {
    if (spent_ + beside_ > limit_)
        throw TooLarge(fmt::format("{} takes more than {} to decode", source_, limit_text_));
}

void Budget::charge(std::size_t bytes) {
    spent_ += bytes;
    check();
}

void Budget::beside(std::size_t bytes) {
    if (bytes <= beside_) return;
    beside_ = bytes;
    check();
}

void Budget::hold(const json& value) {
    if (value.is_string())
        charge(block(sizeof(json::string_t)) + text(value.get_ref<const json::string_t&>().capacity()));
    else if (value.is_array())
        charge(block(sizeof(json::array_t)));
    else if (value.is_object())
        charge(block(sizeof(json::object_t)));
}

std::size_t Budget::grown(std::size_t capacity, std::size_t element) {
    if (capacity * element >= MMAP_THRESHOLD) return capacity + capacity / 2;
    return std::max<std::size_t>(1, 2 * capacity);
}

void Budget::release(std::size_t bytes) { spent_ -= std::min(bytes, spent_); }

void KeyIndex::resize(std::size_t members, Budget& budget) {
    const std::size_t size = members ? std::bit_ceil(2 * members) : 0;
    if (size) budget.charge(Budget::block(size * sizeof(std::uint32_t)));
    if (!slots_.empty()) budget.release(Budget::block(slots_.size() * sizeof(std::uint32_t)));
    slots_ = std::vector<std::uint32_t>(size, 0);
}

void KeyIndex::put(std::string_view key, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = detail::keyed_hash(key) & mask;
    while (slots_[slot]) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(position + 1);
}

std::pair<json*, bool> Members::member(std::string_view key, Budget& budget) {
    if (const auto found = index_.find(members_, key)) return {&members_[*found].second, false};
    budget.room(members_);
    budget.charge(Budget::text(key.size()));
    members_.emplace_back(key, nullptr);
    index_.add(members_, budget);
    return {&members_.back().second, true};
}

void Members::move_into(json& object, Budget& budget) {
    index_.clear(budget);
    if (members_.empty()) return;
    auto& into = object.get_ref<json::object_t&>();
    budget.charge(Budget::block(members_.size() * sizeof(json::object_t::value_type)));
    into.reserve(members_.size());
    for (auto& [key, value] : members_) into.emplace_back(std::move(key), std::move(value));
    budget.release(Budget::block(members_.capacity() * sizeof(Member)));
    members_ = {};
}

void Teardown::added(Budget& budget) {
    ++open_.back().size;
    const bool top = open_.size() == 1;
    if (top) ++top_;
    if (++pending_ > most_) most_ = pending_;
    if (top || most_ == pending_) budget.beside(stack_bytes(top_, most_));
}

void Teardown::close() {
    const Level closed = open_.back();
    open_.pop_back();
    const std::size_t path = closed.size + closed.deepest;
    pending_ -= path;
    if (!open_.empty() && path > open_.back().deepest) {
        pending_ += path - open_.back().deepest;
        open_.back().deepest = path;
    }
}

std::optional<nlohmann::ordered_json> parse(std::string_view text, std::string_view source) {
    Budget budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT);
    budget.charge(text.size());
    return decode(text, budget, [&](Builder& builder) { return json::sax_parse(text, &builder); });
}

std::optional<nlohmann::ordered_json> parse(std::string&& text, std::string_view source) {
    std::string owned = std::move(text);
    Budget budget(source, MAX_DECODE_BYTES, MAX_DECODE_TEXT);
    budget.charge(owned.size());
    return decode(owned, budget, [&](Builder& builder) {
        Consumed consumed(owned, budget);
        return json::sax_parse(consumed.begin(), consumed.end(), &builder);
    });
}

std::optional<nlohmann::ordered_json> parse(const char* text, std::string_view source) {
    return parse(std::string_view(text), source);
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
