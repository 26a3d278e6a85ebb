// Reading values out of JSON answers by their path. A path is the keys from
// the top down, joined by "." ("results.current.version"); a part made of
// digits indexes into a list ("items.0.name"). A value the answer lacks is a
// failure that names the path, so the catch-all's UNKNOWN tells the admin
// what the device or service did not send.
//
// JSON that comes from outside (HTTP answers, command output, files, the
// cache) is parsed here and nowhere else: a text nested deeper than
// MAX_DEPTH is refused before it is parsed, since writing such a value out
// again (dump(), lib::txt::json2str) takes one stack frame per level.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Lists and objects nested in one another at most this deep.
inline constexpr int MAX_DEPTH = 100;

// The value of a JSON text from outside; none when the text is not JSON.
// Throws TooDeep for a text nested deeper than MAX_DEPTH, so the catch-all
// ends the run UNKNOWN naming the limit whatever the caller does with a
// text that is merely not JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse(std::string_view text);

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
