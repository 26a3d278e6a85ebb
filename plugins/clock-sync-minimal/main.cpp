// clock-sync-minimal: checks that systemd-timesyncd uses an NTP server and
// judges that server's stratum, read from `timedatectl show-timesync --all`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/stratum.hpp"
#include "lib/io/canned.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks that systemd-timesyncd uses an NTP server and judges the server's stratum.";

struct Options {
    std::optional<std::vector<std::string>> TEST;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"--test"}, &o.TEST, lib::canned::HELP, lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// The stratum in "NTPMessage={ Leap=0, Version=4, Mode=4, Stratum=2, ... }".
std::optional<long long> stratum_of(std::string_view line) {
    // Takes off the wrapper so that the first and last fields look like the others: "NTPMessage={
    // Leap=0, Stratum=2 }" becomes "Leap=0, Stratum=2", which splits at ", " into "Leap=0" and
    // "Stratum=2".
    std::string fields = lib::txt::replace_all(line, "NTPMessage={ ", "");
    fields = lib::txt::replace_all(fields, " }", "");
    for (const auto item : lib::txt::split(fields, ", ")) {
        if (!item.starts_with("Stratum")) continue;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        // The first field that begins with "Stratum" decides. "Stratum=2" has its "=" at index 7,
        // so "2" is read and gives 2; a text that is no integer gives none.
        return lib::base::to_integer<long long>(lib::txt::strip(item.substr(equals + 1)));
    }
    // No stratum field is no error here: main_ takes it as a server that has not answered yet.
    return std::nullopt;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const auto result = lib::base::coe(
        lib::canned::output_or_run(args.TEST, {"timedatectl", "show-timesync", "--all"}));
    // An error text ends the plugin before the output is read, so it is not mistaken for a missing
    // server.
    if (!result.err.empty()) lib::base::cu(lib::txt::printable(lib::txt::strip(result.err)));

    std::optional<std::string> server;
    std::optional<long long> stratum;
    // The two lines may come in either order, since nothing is judged before the loop is done. If
    // one came twice, the later one would replace the earlier, even with none.
    for (const auto raw : lib::txt::split_lines(result.out)) {
        const std::string_view line = lib::txt::strip(raw);
        if (line.starts_with("ServerAddress=")) {
            // The prefix just matched contains a "=", so rfind() finds one and the address is what
            // follows the last of them. It is still a view into the output until it is copied into
            // `server`.
            const std::string_view address = line.substr(line.rfind('=') + 1);
            // An empty address (when the service knows no server) names none either.
            server = address == "(null)" || address.empty() ? std::nullopt
                                                             : std::optional<std::string>(address);
        } else if (line.starts_with("NTPMessage=")) {
            stratum = stratum_of(line);
        }
    }
    // Has to come before the stratum check, whose message dereferences `server`. Both checks rely
    // on oao() ending the plugin.
    if (!server) lib::base::oao("No NTP server used.", lib::base::STATE_WARN);
    // Right after the service started, the server has not answered yet.
    if (!stratum)
        lib::base::oao(fmt::format("NTP server {} has not answered yet.\n\n{}",
                                   lib::txt::printable(*server), result.out),
                       lib::base::STATE_WARN);

    // The stratum is known to be set from here on. It alone decides the state; the full answer is
    // appended only for the reader.
    const auto judged = lib::stratum::judge(*stratum);
    lib::base::oao(fmt::format("{}\n\n{}", judged.text, result.out), judged.state, judged.perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
