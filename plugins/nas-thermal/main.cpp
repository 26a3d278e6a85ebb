// nas-thermal: the system and processor temperatures of a QTS NAS against
// the appliance's own limits.
#include <string>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/qts.hpp"

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the system and CPU temperatures of a QNAP NAS running QTS against the NAS's own limits.";

void main_(int argc, char** argv) {
    namespace qts = lib::qts;
    using namespace lib::base;
    const auto args = qts::parse_args(DESCRIPTION, VERSION, argc, argv);
    const auto info = qts::sysinfo(args);
    // Takes the bare field name and adds the path that all six fields share. A field that is
    // absent ends the run UNKNOWN here, before anything is judged, with its name in the output.
    const auto value = [&info](const char* name) { return qts::integer(info, std::string("func.ownContent.root.") + name); };

    const long long sys = value("sys_tempc"), sys_warn = value("SysTempWarnT"), sys_crit = value("SysTempErrT");
    const long long cpu = value("cpu_tempc"), cpu_warn = value("CPUTempWarnT"), cpu_crit = value("CPUTempErrT");
    // With "ge" a temperature equal to its limit already counts: a processor at 70 with limits
    // 70/80 is WARNING, a system at 65 with 55/65 is CRITICAL.
    const int sys_state = get_state(sys, sys_warn, sys_crit, "ge");
    const int cpu_state = get_state(cpu, cpu_warn, cpu_crit, "ge");

    // Each reading carries its own state text, nothing when it is OK; the exit state is the worse
    // of the two.
    oao(fmt::format("Sys: {}°C (Thresholds: {}/{}°C){}, CPU: {}°C (Thresholds: {}/{}°C){}", sys, sys_warn, sys_crit,
                    state2str(sys_state, true, " "), cpu, cpu_warn, cpu_crit, state2str(cpu_state, true, " ")),
        get_worst(sys_state, cpu_state),
        get_perfdata("systemp", sys, "", sys_warn, sys_crit, 0) + get_perfdata("cputemp", cpu, "", cpu_warn, cpu_crit, 0),
        args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
