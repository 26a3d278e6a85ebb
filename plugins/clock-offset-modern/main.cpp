// clock-offset-modern: checks the clock offset and stratum of chronyd from
// `chronyc tracking` and shows its leap status.
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/stratum.hpp"
#include "lib/io/canned.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024021301";
constexpr const char* DESCRIPTION =
    "Checks the clock offset of chronyd and the stratum of its server, read from "
    "`chronyc tracking`, and shows the leap status.";

// What `chronyc tracking` tells; offsets, delays and dispersions in ms.
struct Tracking {
    // Stays empty when no such line was read. main_ treats that like stratum 0, while a missing
    // value among the other fields ends in the error thrown by needed().
    std::optional<long long> stratum;
    // Only the offsets, the root delay and the root dispersion are converted from seconds;
    // frequency, residual_freq and skew keep the unit chronyc prints.
    std::optional<double> last_offset, rms_offset, frequency, residual_freq, skew, root_delay,
        root_dispersion;
    std::optional<std::string> leap_status;
};

// The word `from_end` places before the end of the line (1 is the last).
std::string_view word_from_end(const std::vector<std::string_view>& words, size_t from_end,
                               std::string_view line) {
    // Both numbers are unsigned, so without this check a short line would make the subtraction
    // below wrap around and index far outside the vector. `from_end` has to be at least 1.
    if (words.size() < from_end)
        throw std::runtime_error(fmt::format("Unable to read the chronyc line \"{}\".", line));
    return words[words.size() - from_end];
}

double number_from_end(const std::vector<std::string_view>& words, size_t from_end,
                       std::string_view line) {
    // A word that is no number throws std::invalid_argument. Nothing here catches it, so the
    // plugin ends with exit code 3 and that text.
    return lib::base::to_float(word_from_end(words, from_end, line));
}

Tracking parse_tracking(std::string_view output) {
    Tracking t;
    // Lines are told apart by their beginnings and unknown ones are ignored. Values are counted
    // from the end of the line, because the labels have one or two words and are padded before the
    // colon. If a line came twice, the later one would count.
    for (const auto raw : lib::txt::split_lines(output)) {
        const std::string_view line = lib::txt::strip(raw);
        const auto words = lib::txt::split_words(line);
        const auto starts = [&](std::string_view prefix) { return line.starts_with(prefix); };
        if (starts("Stratum")) {
            const auto word = word_from_end(words, 1, line);
            t.stratum = lib::base::to_integer<long long>(word);
            if (!t.stratum)
                throw std::runtime_error(fmt::format("Unable to read the chronyc line \"{}\".", line));
        } else if (starts("Last offset")) {
            // In "Last offset     : -0.000912345 seconds" the unit is the last word and the number
            // the second from the end; times 1000 it is -0.912345 ms.
            t.last_offset = number_from_end(words, 2, line) * 1000;
        } else if (starts("RMS offset")) {
            t.rms_offset = number_from_end(words, 2, line) * 1000;
        } else if (starts("Frequency")) {
            // This line ends in two words after the number, the unit and the direction ("ppm
            // slow"), so the number is the third from the end.
            t.frequency = number_from_end(words, 3, line);
        } else if (starts("Residual freq")) {
            t.residual_freq = number_from_end(words, 2, line);
        } else if (starts("Skew")) {
            t.skew = number_from_end(words, 2, line);
        } else if (starts("Root delay")) {
            t.root_delay = number_from_end(words, 2, line) * 1000;
        } else if (starts("Root dispersion")) {
            t.root_dispersion = number_from_end(words, 2, line) * 1000;
        } else if (starts("Leap status")) {
            std::string status;
            // Words 0 to 2 are "Leap", "status" and ":". The rest is joined again with single
            // spaces, so that a status of two words such as "Insert second" stays whole.
            for (size_t i = 3; i < words.size(); ++i) status += (i > 3 ? " " : "") + std::string(words[i]);
            t.leap_status = status;
        }
    }
    return t;
}

// Returns a reference into the optional, so the Tracking it came from has to outlive the use of
// the result. `line` is only the label for the error message.
template <class T>
const T& needed(const std::optional<T>& value, std::string_view line) {
    if (!value)
        throw std::runtime_error(fmt::format("chronyc tracking gave no \"{}\" line.", line));
    return *value;
}

// A number rounded to three decimals, as a decimal text of its exact value rounds.
double round3(double value) {
    char text[64];
    // Going through text avoids the extra rounding error of multiplying by 1000, rounding and
    // dividing: -0.912345 becomes "-0.912" and then -0.912.
    std::snprintf(text, sizeof text, "%.3f", value);
    return lib::base::to_float(text);
}

void main_(int argc, char** argv) {
    const auto args = lib::stratum::parse_args(argc, argv, DESCRIPTION, VERSION);
    const auto result = lib::base::coe(lib::canned::output_or_run(args.TEST, {"chronyc", "tracking"}));
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));

    const Tracking t = parse_tracking(result.out);
    // A chronyc that cannot reach its daemon prints no Stratum line ("506 Cannot talk to daemon"),
    // so a missing stratum is reported like stratum 0.
    if (!t.stratum || *t.stratum == 0) {
        std::string msg = "NTP server not reachable. No NTP server is used.";
        // A canned answer covers only the tracking command, so the sources are asked for in a live
        // run alone. If that call fails, the warning goes out without the list.
        if (!args.TEST) {
            const auto sources = lib::shell::shell_exec({"chronyc", "sources"});
            if (sources.ok) msg += "\n\n" + sources.value.out;
        }
        // Ends the plugin; the code below relies on that when it dereferences the stratum.
        lib::base::oao(msg, lib::base::STATE_WARN);
    }

    const double last_offset = needed(t.last_offset, "Last offset");
    // The clock may be ahead or behind, so the size of the offset counts. With "ge" the threshold
    // itself already alerts: 800 and -800 both warn at 800.
    int state = lib::base::get_state(std::fabs(last_offset), args.WARN, args.CRIT, "ge");
    const auto stratum = lib::stratum::judge(*t.stratum);
    const std::string msg = fmt::format(
        "NTP offset is {}ms{}, {}, Leap status is {}\n\n{}",
        lib::base::num2str(round3(last_offset)), lib::base::state2str(state, true, " "),
        stratum.text, needed(t.leap_status, "Leap status"), result.out);
    // Merged only after the message is built, because the mark behind the offset must show the
    // offset's own state. Stratum 10 with an offset of 0.0 ms exits with 1, yet only the stratum
    // is marked [WARNING].
    state = lib::base::get_worst(state, stratum.state);

    using lib::base::get_perfdata;
    // The performance data keeps the unrounded offset (-0.912345) where the message shows -0.912.
    // If one of the lines is missing, needed() throws here and the result is an error instead of
    // incomplete data.
    const std::string perfdata =
        get_perfdata("frequency", needed(t.frequency, "Frequency")) +
        get_perfdata("last_offset", last_offset, "ms", args.WARN, args.CRIT) +
        get_perfdata("residual_freq", needed(t.residual_freq, "Residual freq")) +
        get_perfdata("rms_offset", needed(t.rms_offset, "RMS offset"), "ms") +
        get_perfdata("root_delay", needed(t.root_delay, "Root delay"), "ms") +
        get_perfdata("root_dispersion", needed(t.root_dispersion, "Root dispersion"), "ms") +
        get_perfdata("skew", needed(t.skew, "Skew")) + stratum.perfdata;
    lib::base::oao(msg, state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
