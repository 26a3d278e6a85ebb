// nas-running-time: how long a QTS NAS has been up; always OK.
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/families/qts.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Shows the uptime of a QNAP NAS running QTS. Always returns OK.";

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    const auto args = qts::parse_args(DESCRIPTION, VERSION, argc, argv, false);
    const auto info = qts::sysinfo(args);
    // The NAS reports the uptime in four parts, which are added up as seconds: 1 day, 2 hours, 3
    // minutes and 4 seconds give 86400 + 7200 + 180 + 4 = 93784. A part that is no number ends the
    // run UNKNOWN with the field's name in the output.
    const long long uptime = qts::integer(info, "func.ownContent.root.uptime_day") * 86400 +
                             qts::integer(info, "func.ownContent.root.uptime_hour") * 3600 +
                             qts::integer(info, "func.ownContent.root.uptime_min") * 60 +
                             qts::integer(info, "func.ownContent.root.uptime_sec");
    // No limits are passed, only the minimum 0, so the performance data reads
    // 'uptime'=93784s;;;0;.
    lib::base::oao("Up " + lib::human::seconds2human(static_cast<double>(uptime)), lib::base::STATE_OK,
                   lib::base::get_perfdata("uptime", uptime, "s", {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
