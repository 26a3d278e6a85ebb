// teamchat-metrics: the statistics of a Rocket.Chat server (users, rooms,
// messages, uploads) as text and performance data. Informational: always OK.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/rocket.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/core/txt.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031501";
constexpr const char* DESCRIPTION =
    "Shows the statistics of a Rocket.Chat server (users, rooms, messages, uploads) as text and "
    "performance data. Logs in to the Rocket.Chat REST API and out again. Always returns OK.";

// Stands in the message for a value the server did not report; performance data gets 0 from
// Counters::perf instead.
constexpr const char* NOT_AVAILABLE = "n/a";

// The counters, in the order of the performance data, with their units.
constexpr std::pair<const char*, const char*> COUNTERS[] = {
    {"totalUsers", ""},        {"onlineUsers", ""},         {"busyUsers", ""},
    {"awayUsers", ""},         {"offlineUsers", ""},        {"totalConnectedUsers", ""},
    {"activeUsers", ""},       {"activeGuests", ""},        {"nonActiveUsers", ""},
    {"appUsers", ""},          {"uploadsTotal", ""},        {"uploadsTotalSize", "B"},
    {"totalRooms", ""},        {"totalChannels", ""},       {"totalPrivateGroups", ""},
    {"totalDirect", ""},       {"totalDiscussions", ""},    {"totalLivechat", ""},
    {"totalMessages", ""},     {"totalThreads", ""},        {"totalChannelMessages", ""},
    {"totalPrivateGroupMessages", ""}, {"totalDirectMessages", ""}, {"totalLivechatMessages", ""},
};

// add_options ties the connection options to o and parse then fills them in, so o holds the
// command line's values only after parse has returned.
lib::rocket::Options parse_args(int argc, char** argv) {
    lib::rocket::Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::rocket::add_options(parser, o);
    parser.parse(argc, argv);
    return o;
}

// The counters of a statistics answer, numbers also when sent as text
// ("12"); one the server does not report (or reports as anything but a
// number) shows as "n/a" and counts as 0.
class Counters {
public:
    // Keeps a reference, not a copy, so the JSON must outlive this object; a temporary passed here
    // would leave it dangling.
    explicit Counters(const nlohmann::ordered_json& statistics) : statistics_(statistics) {}

    // The counter's text form, or "n/a".
    [[nodiscard]] std::string text(std::string_view key) const {
        const auto v = find(key);
        return v ? lib::txt::json2str(*v) : NOT_AVAILABLE;
    }
    // The shortened form for large counts: 156485 becomes "156.5K". Small counts take the same
    // path, so 1 shows as "1.0".
    [[nodiscard]] std::string human(std::string_view key) const {
        const auto v = find(key);
        // find hands out numbers only, so get<double> cannot meet another JSON type here.
        return v ? lib::human::number2human(v->get<double>()) : NOT_AVAILABLE;
    }
    // Takes the value as a byte count and scales it by 1024: 4831838208 shows as "4.5GiB".
    [[nodiscard]] std::string bytes(std::string_view key) const {
        const auto v = find(key);
        return v ? lib::human::bytes2human(v->get<double>()) : NOT_AVAILABLE;
    }
    // The counter for performance data: its text form, or 0.
    [[nodiscard]] std::string perf(std::string_view key) const {
        // A performance data value has to be a number, so "n/a" would not do. A missing counter
        // therefore looks like a real 0 there, and only the text tells the two apart.
        const auto v = find(key);
        return v ? lib::txt::json2str(*v) : "0";
    }
    // Whether the server reports the counter.
    [[nodiscard]] bool has(std::string_view key) const { return find(key).has_value(); }
    // The noun in singular or plural by the counter (plural when missing).
    [[nodiscard]] std::string noun(std::string_view word, std::string_view key) const {
        // The number decides, not its shown form: 1 gives "msg" even where the text before it
        // reads "1.0".
        const auto v = find(key);
        return lib::txt::pluralize(word, v ? v->get<double>() : 0.0);
    }

private:
    // Returns a value of its own, not a pointer into the statistics, because a counter sent as
    // text becomes a new JSON number here. Null, booleans, arrays, objects and text that is no
    // number give an empty result, so callers have a single missing case to handle.
    [[nodiscard]] std::optional<nlohmann::ordered_json> find(std::string_view key) const {
        const auto* v = lib::jsonpath::find(statistics_, key);
        if (!v) return std::nullopt;
        if (v->is_number()) return *v;
        if (!v->is_string()) return std::nullopt;
        const std::string_view sent = lib::txt::strip(v->get_ref<const std::string&>());
        // Whole numbers are tried first, so "12" stays an integer; going through a double would
        // lose digits above 2^53.
        if (const auto whole = lib::base::to_integer<long long>(sent)) return nlohmann::ordered_json(*whole);
        // to_float throws on text such as "many". Catching that here makes one bad counter missing
        // instead of ending the whole run.
        try {
            const double number = lib::base::to_float(sent);
            // Infinity and NaN count as missing, since JSON has no number for them.
            if (std::isfinite(number)) return nlohmann::ordered_json(number);
        } catch (const std::invalid_argument&) {
        }
        return std::nullopt;
    }
    const nlohmann::ordered_json& statistics_;
};

std::string message(const nlohmann::ordered_json& statistics) {
    const Counters c(statistics);
    // Looked up directly, because a version such as "6.5.3" is not a number and Counters would
    // drop it.
    const auto* version = lib::jsonpath::find(statistics, "version");
    std::string msg = fmt::format(
        "{}/{} users online, {} {}, {} {}, {} upload total size, v{}\n", c.text("onlineUsers"), c.text("totalUsers"),
        c.human("totalMessages"), c.noun("msg", "totalMessages"), c.human("uploadsTotal"),
        c.noun("upload", "uploadsTotal"), c.bytes("uploadsTotalSize"),
        version && !version->is_null() ? lib::txt::printable(lib::txt::json2str(*version)) : NOT_AVAILABLE);
    msg += fmt::format("* Users: {} total, {} online, {} busy, {} away, {} offline\n", c.text("totalUsers"),
                       c.text("onlineUsers"), c.text("busyUsers"), c.text("awayUsers"), c.text("offlineUsers"));
    msg += fmt::format(
        "* Types and Distribution: {} connected, {} activated {}, {} activated {}, {} deactivated {}, "
        "{} Rocket.Chat app {}\n",
        c.text("totalConnectedUsers"), c.text("activeUsers"), c.noun("user", "activeUsers"), c.text("activeGuests"),
        c.noun("guest", "activeGuests"), c.text("nonActiveUsers"), c.noun("user", "nonActiveUsers"),
        c.text("appUsers"), c.noun("user", "appUsers"));
    msg += fmt::format("* Total Uploads: {}, {} size\n", c.text("uploadsTotal"), c.bytes("uploadsTotalSize"));
    msg += fmt::format(
        "* Total Rooms: {} {}, {} {}, {} private {}, {} direct msg {}, {} {}, {} omnichannel {}\n",
        c.text("totalRooms"), c.noun("room", "totalRooms"), c.text("totalChannels"), c.noun("channel", "totalChannels"),
        c.text("totalPrivateGroups"), c.noun("group", "totalPrivateGroups"), c.text("totalDirect"),
        c.noun("room", "totalDirect"), c.text("totalDiscussions"), c.noun("discussion", "totalDiscussions"),
        c.text("totalLivechat"), c.noun("room", "totalLivechat"));
    // The last line has no newline, because the performance data follows it on the same line.
    // Threads and channel messages keep their exact count, the others are shortened.
    msg += fmt::format(
        "* Total Messages: {}, {} {}, {} in channels, {} in priv groups, {} in direct msg, {} in omnichannel",
        c.human("totalMessages"), c.text("totalThreads"), c.noun("thread", "totalThreads"),
        c.text("totalChannelMessages"), c.human("totalPrivateGroupMessages"), c.human("totalDirectMessages"),
        c.human("totalLivechatMessages"));
    return msg;
}

// Reads the statistics once, then builds both the text and the performance data from that one
// answer, so the two cannot disagree.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const auto statistics = lib::rocket::read_statistics(args);

    const Counters c(statistics);
    // A counter the server leaves out shows as "n/a", but statistics without
    // any tell nothing about the server.
    const auto reported = [&c](const auto& counter) { return c.has(counter.first); };
    // One usable counter is enough to go on. Since has uses find, counters that are all null or
    // unreadable text end the run here too, just like absent ones.
    if (std::none_of(std::begin(COUNTERS), std::end(COUNTERS), reported))
        lib::base::cu("No counter in the statistics answer (such as \"totalUsers\" or \"totalMessages\").");
    std::string perfdata;
    // Goes through the whole table, missing counters included, so the labels and their order stay
    // the same from run to run. The two empty arguments are the limits, the last one is the
    // minimum: 'rc_uploadsTotal'=1534;;;0.
    for (const auto& [key, unit] : COUNTERS)
        perfdata += lib::base::get_perfdata(std::string("rc_") + key, c.perf(key), unit, {}, {}, 0);
    lib::base::oao(message(statistics), lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
