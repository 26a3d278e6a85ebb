// devforge-ready: GitLab's readiness probe with all dependent services, one
// table row per service.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/table.hpp"
#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

namespace base = lib::base;
using json = nlohmann::ordered_json;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks the readiness of a GitLab instance and of every service it depends on, read from its "
    "readiness probe.";
constexpr const char* DEFAULT_URL = "http://localhost/-/readiness?all=1";
constexpr const char* ALL = "all=1";

// The order here is the order of the table rows, whatever the order in the answer. Each name has
// to end in "_check", because main_ cuts off that many characters for the table.
constexpr std::array<const char*, 15> SERVICES = {
    "cache_check",          "chat_check",         "cluster_cache_check", "cluster_shared_state_check",
    "db_check",             "db_load_balancing_check", "feature_flag_check", "gitaly_check",
    "master_check",         "queues_check",       "rate_limiting_check", "repository_cache_check",
    "sessions_check",       "shared_state_check", "trace_chunks_check"};

// The first `count` characters of UTF-8 text (a stray byte counts as one).
std::string first_chars(std::string_view text, size_t count) {
    // `end` stays on the border between two characters, so the cut never splits one.
    size_t end = 0;
    for (size_t chars = 0; end < text.size() && chars < count; ++chars) {
        // Takes the bytes of the form 10xxxxxx that follow a lead byte, up to four bytes in all.
        // C3 A9 thus counts as one character, while an A9 without a lead byte is taken alone.
        // `next` is at least end + 1, so the loop moves on even in broken text.
        size_t next = end + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80 &&
               next - end < 4 && static_cast<unsigned char>(text[end]) >= 0xC0)
            ++next;
        end = next;
    }
    return std::string(text.substr(0, end));
}

// A missing key gives an empty text. For a status this counts as a failure, since the empty text
// is not "ok".
std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : lib::txt::json2str(*it);
}

void main_(int argc, char** argv) {
    lib::api::probe::Options args(DEFAULT_URL);
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::probe::add_options(parser, args);
    parser.parse(argc, argv);

    // The probe asks for every service; a URL with a query of its own gets
    // the parameter joined to it.
    std::string url = args.URL;
    // The separator is part of the comparison, so that a URL ending in "?small=1" is not taken for
    // one that has the parameter. The default URL already ends in it and stays as it is;
    // "?token=t" becomes "?token=t&all=1".
    if (!url.ends_with(std::string("?") + ALL) && !url.ends_with(std::string("&") + ALL))
        url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(ALL);

    const lib::api::probe::Answer probe = lib::api::probe::json(args, url);
    const json& answer = probe.json;
    const int severity = lib::severity::state(args.SEVERITY);
    int state = base::STATE_OK;
    std::string msg;
    base::TableRows table;
    const bool is_record = answer.is_object();
    auto has = [&](const char* key) { return is_record && answer.contains(key); };

    // An error key rules out the table, even if services are listed, and leads to the branch for
    // errors below.
    if (has("status") && has("cache_check") && !has("error")) {
        std::vector<std::string> failed;
        // Services that GitLab doesn't report are passed over, neither failed nor shown. One that
        // is reported with an empty list has no first record, and the run ends UNKNOWN.
        for (const char* service : SERVICES) {
            if (!answer.contains(service)) continue;
            // A service reports itself in the first record of its list.
            const json& first = lib::jsonpath::get(answer, std::string(service) + ".0");
            std::string cell = "Running";
            // The message is cut to 46 characters to keep the table narrow, and the dots follow
            // whatever its length. "PG::ConnectionBad: could not connect to server: Connection
            // refused" is cut right after "server".
            if (text_of(first, "status") != "ok") {
                cell = base::state2str(severity, true, "", " ") + first_chars(text_of(first, "message"), 46) + "...";
                failed.emplace_back(service);
                state = base::get_worst(state, severity);
            }
            // The row shows "cache" for "cache_check": 11 characters less 6. The list of failures
            // keeps the full name.
            std::string name = service;
            name.resize(name.size() - std::string_view("_check").size());
            table.push_back({{"service", name}, {"message", cell}});
        }
        // Without this step a probe with the status "failed" and nothing but running services in
        // the table would end as "Everything is ok."
        if (failed.empty() && text_of(answer, "status") != "ok") {
            // A failed probe whose failing service is none of those listed.
            failed.push_back("status " + lib::txt::printable(text_of(answer, "status")));
            state = base::get_worst(state, severity);
        }
        msg = failed.empty() ? "Everything is ok."
                             : fmt::format("There are issues with {}. Run `curl {}` for full results.",
                                           fmt::join(failed, ", "), lib::url::shown(url));
    } else if (has("status") && has("message") && !has("error")) {
        // A message without cache_check is a failed probe as a whole. The status next to it is not
        // looked at, so any such answer gets the chosen severity.
        msg = lib::txt::printable(text_of(answer, "message"));
        state = severity;
    } else if (has("error")) {
        msg = lib::txt::printable(text_of(answer, "error"));
        state = severity;
    } else {
        msg = fmt::format("Unknown error fetching URL {}", lib::url::shown(url));
        state = base::STATE_UNKNOWN;
    }
    // Rows exist only after the first branch; the other messages stand alone.
    if (!table.empty())
        msg += "\n\n" + base::get_table(table, {"service", "message"}, {"Service", "Message"});
    lib::api::probe::finish(args, probe, "devforge-ready", state, msg);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
