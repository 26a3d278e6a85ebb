// nas-firmware-release: whether a newer QTS firmware is available for a NAS.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/qts.hpp"
#include "lib/core/version.hpp"

namespace {

// Compares the firmware installed on the NAS with the one the NAS itself says is available. After
// the login, one session serves both requests: the system information for the installed version,
// then the update query. Answers that allow no comparison end through cu, the rest through oao,
// with STATE_OK when nothing newer is offered and STATE_WARN otherwise.
constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Checks whether a newer QTS firmware is available for a QNAP NAS.";

using json = nlohmann::ordered_json;

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    using namespace lib::base;
    const auto args = qts::parse_args(DESCRIPTION, VERSION, argc, argv);

    const auto sid = qts::login(args);
    const json info = qts::sysinfo(args, sid);
    // Kept as received for the comparison; only the text shown goes through printable.
    const std::string installed = qts::text(info, "firmware.version");
    // An empty version would compare as the oldest and pass for up to date.
    if (lib::txt::strip(installed).empty()) cu("The NAS's answer has an empty \"firmware.version\".");
    // The answer's texts are fields of the status line.
    const std::string shown =
        fmt::format("QTS v{}.{} Build {}", lib::txt::printable(installed),
                    lib::txt::printable(qts::text(info, "firmware.number")), lib::txt::printable(qts::text(info, "firmware.build")));

    const json update = qts::get(args, sid, "sys/sysRequest.cgi", "subfunc=firm_update");
    const json* available = lib::jsonpath::find(update, "func.ownContent.newVersion");
    // Falls back on a second place in the same update answer, but only if newVersion is missing.
    // An empty newVersion is found and ends as an API error below.
    if (!available) available = lib::jsonpath::find(update, "firmware.version");
    if (!available) cu("Version information cannot be determined.");
    // A value that is not a string becomes empty and so meets the same error.
    const std::string newest = available->is_string() ? available->get<std::string>() : std::string();
    if (newest.empty() || newest == "error") cu("Got an error from the QNAP API.");

    // "none" is tested first because it is a word and no version to compare. Versions compare by
    // number, so 5.10.0 installed is up to date against 5.9.2.
    if (newest == "none" || lib::version::version(installed) >= lib::version::version(newest))
        oao(shown + " is up to date", STATE_OK);
    // Reached only because the oao above ends the run.
    oao(fmt::format("{} installed, QTS v{} available", shown, lib::txt::printable(newest)), STATE_WARN, {},
        args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
