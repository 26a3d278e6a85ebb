// clock-offset-classic: checks the clock offset of ntpd and the stratum of
// its selected peer, read from `ntpq -p`.
#include <cmath>
#include <optional>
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

constexpr const char* VERSION = "2024050301";
constexpr const char* DESCRIPTION =
    "Checks the clock offset of ntpd and the stratum of its selected peer, read from "
    "`ntpq -p`.";

// The selected peer: its columns as ntpq wrote them, the offset read.
struct Peer {
    std::string name, delay, offset_text, jitter;
    long long stratum = 0;
    double offset = 0;
};

// The peer of a line "*name refid st t when poll reach delay offset jitter";
// none when its columns cannot be read so.
std::optional<Peer> read_peer(std::string_view line) {
    const auto words = lib::txt::split_words(line.substr(1));
    if (words.size() < 8) return std::nullopt;
    const auto from_end = [&](size_t n) { return words[words.size() - n]; };
    const auto stratum = lib::base::to_integer<long long>(from_end(8));
    if (!stratum) return std::nullopt;
    Peer peer{std::string(words[0]), std::string(from_end(3)), std::string(from_end(2)),
              std::string(from_end(1)), *stratum};
    try {
        peer.offset = lib::base::to_float(peer.offset_text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (!std::isfinite(peer.offset)) return std::nullopt;
    return peer;
}

// A column as performance data takes it: ntpq writes a positive offset
// with its sign ("+800"), which performance data has no place for.
std::string_view perf_number(std::string_view column) {
    if (column.starts_with('+')) column.remove_prefix(1);
    return column;
}

void main_(int argc, char** argv) {
    const auto args = lib::stratum::parse_args(argc, argv, DESCRIPTION, VERSION);
    const auto result = lib::base::coe(lib::canned::output_or_run(args.TEST, {"ntpq", "-p"}));
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));

    std::optional<Peer> selected;
    for (const auto raw : lib::txt::split_lines(result.out)) {
        const std::string_view line = lib::txt::strip(raw);
        if (!line.starts_with("*")) continue;
        if (auto peer = read_peer(line)) selected = std::move(peer);
    }
    if (!selected) lib::base::oao("No NTP server used.", lib::base::STATE_WARN);
    if (selected->name == "LOCAL") lib::base::oao("Only LOCAL clock is used.", lib::base::STATE_WARN);

    int state = lib::base::get_state(std::fabs(selected->offset), args.WARN, args.CRIT, "ge");
    const auto stratum = lib::stratum::judge(selected->stratum);
    const std::string msg = fmt::format("NTP offset is {}ms{}, {}\n\n{}", selected->offset_text,
                                        lib::base::state2str(state, true, " "), stratum.text,
                                        result.out);
    state = lib::base::get_worst(state, stratum.state);

    using lib::base::get_perfdata;
    const std::string perfdata = get_perfdata("delay", perf_number(selected->delay), "ms") +
                                 get_perfdata("jitter", perf_number(selected->jitter), "ms") +
                                 get_perfdata("offset", perf_number(selected->offset_text), "ms", args.WARN, args.CRIT) +
                                 stratum.perfdata;
    lib::base::oao(msg, state, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
