// devforge-alive: GitLab's liveness probe.
#include <string>

#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"

#include <fmt/format.h>

namespace {

namespace base = lib::base;
using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks whether the GitLab application server is alive, read from its liveness probe.";
constexpr const char* DEFAULT_URL = "http://localhost/-/liveness";

// Each call of probe::finish ends the run. If one came back, control would go on to the last line
// and report UNKNOWN on top.
void main_(int argc, char** argv) {
    lib::api::probe::Options args(DEFAULT_URL);
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::probe::add_options(parser, args);
    parser.parse(argc, argv);

    // The whole Answer goes to finish as well, not just its JSON: a 503 whose body gives OK or
    // UNKNOWN here is reported as the HTTP error instead. `answer` refers into `probe`, which has
    // to outlive it.
    const lib::api::probe::Answer probe = lib::api::probe::json(args, args.URL);
    const json& answer = probe.json;
    const bool is_record = answer.is_object();
    // An array or a plain value has no keys, so such an answer passes all the branches and ends
    // UNKNOWN.
    auto has = [&](const char* key) { return is_record && answer.contains(key); };
    // at() throws on a missing key, so call this only after has() for the same key.
    auto text = [&](const char* key) { return lib::txt::printable(lib::txt::json2str(answer.at(key))); };

    // An error outranks the status: {"status": "ok", "error": "deadlock"} is a failure with the
    // text "deadlock".
    if (has("error")) {
        lib::api::probe::finish(args, probe, "devforge-alive", lib::severity::state(args.SEVERITY), text("error"));
    } else if (has("status") && lib::txt::json2str(answer.at("status")) != "ok") {
        // A failed probe (answered 503) says so in its status.
        lib::api::probe::finish(args, probe, "devforge-alive", lib::severity::state(args.SEVERITY),
                                has("message") ? text("message")
                                               : fmt::format("The GitLab application server reported the status "
                                                             "\"{}\".",
                                                             text("status")));
    } else if (has("status")) {
        lib::api::probe::finish(args, probe, "devforge-alive", base::STATE_OK,
                                "The GitLab application server is running. No Rails Controllers are deadlocked.");
    }
    lib::api::probe::finish(args, probe, "devforge-alive", base::STATE_UNKNOWN, "Unknown error.");
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
