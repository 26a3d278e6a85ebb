// clock-settings: shows the time synchronisation settings from
// `timedatectl status` and warns when the hardware clock runs in local time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/tool_answer.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Shows the time synchronisation settings and warns when the hardware clock (RTC) runs in "
    "the local time zone.";

constexpr bool DEFAULT_ALWAYS_OK = false;

// The lines shown, by the texts they begin with (older and newer systemd).
constexpr const char* MARKERS[] = {"NTP synchronized: ", "System clock synchronized: ",
                                   "NTP enabled: ", "systemd-timesyncd.service active: ",
                                   "NTP service: "};

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    // Set only when --test is given; the canned answer then takes the place of the call to
    // timedatectl.
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    // The parser gets pointers into `o` and fills them during parse(), so `o` has to exist before
    // the options are declared.
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto result =
        lib::base::coe(lib::canned::output_or_run(args.TEST, {"timedatectl", "status"}));
    // Comes before the exit code is looked at, so a failed call that wrote an error text is a
    // warning with that text. ALWAYS_OK is not passed on here, so --always-ok does not hide it.
    if (!result.err.empty())
        lib::base::oao(lib::txt::printable(lib::txt::strip(result.err)), lib::base::STATE_WARN);
    lib::tool_answer::end_if_failed("timedatectl", result);

    std::string msg;
    const std::string_view out = result.out;
    // The order of the message follows MARKERS, not the answer. Names that this systemd does not
    // print are skipped, so one list serves older and newer versions.
    for (const std::string_view marker : MARKERS) {
        // Searches the whole text instead of line beginnings, because timedatectl indents its
        // lines.
        const auto at = out.find(marker);
        if (at == std::string_view::npos) continue;
        const auto end = out.find('\n', at);
        // Takes the text from the marker to the end of its line. The last line may lack a line
        // break, and then everything up to the end of the text is taken.
        msg += lib::txt::printable(lib::txt::rstrip(
            out.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
        msg += ", ";
    }
    // Every entry added its own ", ", so the last one is cut off: "a, b, " becomes "a, b". The
    // size check keeps an empty message from wrapping the subtraction.
    if (msg.size() >= 2) msg.resize(msg.size() - 2);
    // Neither a known setting nor the RTC line means this is no answer the plugin understands, so
    // it must not go on and report OK.
    if (msg.empty() && out.find("RTC in local TZ: ") == std::string_view::npos)
        lib::tool_answer::end_unrecognised("timedatectl", out);

    int state = lib::base::STATE_OK;
    if (out.find("RTC in local TZ: yes") != std::string_view::npos) {
        // Set before the text is formatted, because state2str() below turns this state into the
        // mark " [WARNING]".
        state = lib::base::STATE_WARN;
        msg += fmt::format(
            ". The system is configured to read the RTC time in the local time zone. This mode "
            "cannot be fully supported. It will create various problems with time zone changes "
            "and daylight saving time adjustments. The RTC time is never updated, it relies on "
            "external facilities to maintain it. If at all possible, use RTC in UTC by calling "
            "`timedatectl set-local-rtc 0`{}.",
            lib::base::state2str(state, true, " "));
    } else {
        // Also reached when the answer has no RTC line at all, as long as a known setting was
        // found.
        msg += ", RTC in local TZ: no";
    }
    // The empty braces stand for no performance data. With ALWAYS_OK the exit code becomes 0 and
    // "(always ok)" is appended, while the [WARNING] inside the message stays.
    lib::base::oao(msg, state, {}, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
