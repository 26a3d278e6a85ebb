// The storage-array frame with a fan row, as the plugins run it but with no
// pause between two tries (or the milliseconds QMP_TEST_PAUSE_MS sets), for
// the tests of the sessions and tries of lib::huawei (runs with their own
// TMPDIR and so their own session cache). Built for the tests only; the
// plugins always pause.
//   huawei_worker <the options of the storage-array plugins>
#include <cstdlib>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;

constexpr std::string_view ACCEPTED[] = {"Normal (1)"};
constexpr huawei::Column COLUMNS[] = {{"UUID", "UUID"}, {"Running", "RUNNINGSTATUS", huawei::Show::Marker}};
constexpr huawei::Row ROW{"Fans, without pauses.", "fan", "fans", lib::base::STATE_WARN, ACCEPTED, {}, COLUMNS};

}  // namespace

int main(int argc, char** argv) {
    return lib::base::run(
        [](int c, char** v) {
            const char* pause = std::getenv("QMP_TEST_PAUSE_MS");
            huawei::check(ROW, huawei::parse_args(c, v, ROW.description),
                          huawei::Pause{pause ? std::atoll(pause) : 0});
        },
        argc, argv);
}
