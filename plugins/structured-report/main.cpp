// structured-report: returns the message, state and performance data that a
// JSON object (a local file, over HTTP(S) or from an SMB share) holds.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/smb.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;

using json = nlohmann::ordered_json;
using lib::base::coe;
using lib::base::cu;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Reads a JSON object from a file, a URL or an SMB share and returns its message, state and "
    "performance data as the check's result.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr const char* DEFAULT_MESSAGE_KEY = "message";
constexpr const char* DEFAULT_PERFDATA_KEY = "perfdata";
constexpr const char* DEFAULT_STATE_KEY = "state";
constexpr long long DEFAULT_TIMEOUT = 3;

struct Options {
    api::Connection net{.TIMEOUT = DEFAULT_TIMEOUT};
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    std::optional<std::string> FILENAME;
    std::string MESSAGE_KEY = DEFAULT_MESSAGE_KEY;
    std::optional<std::string> PASSWORD;
    std::string PERFDATA_KEY = DEFAULT_PERFDATA_KEY;
    std::string STATE_KEY = DEFAULT_STATE_KEY;
    std::optional<std::string> URL;
    std::optional<std::string> USERNAME;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--filename"}, &o.FILENAME, "Path to a local JSON file. Excludes -u / --url.");
    api::add_options(parser, o.net, {{api::Field::Insecure}});
    parser.option({"--message-key"}, &o.MESSAGE_KEY,
                  fmt::format("Key of the message text. Default: {}", DEFAULT_MESSAGE_KEY));
    api::add_options(parser, o.net, {{api::Field::NoProxy}});
    parser.option({"--password"}, &o.PASSWORD, "SMB password.");
    parser.option({"--perfdata-key"}, &o.PERFDATA_KEY,
                  fmt::format("Key of the performance data text. Default: {}", DEFAULT_PERFDATA_KEY));
    parser.option({"--state-key"}, &o.STATE_KEY,
                  fmt::format("Key of the state (0, 1, 2 or 3). Default: {}", DEFAULT_STATE_KEY));
    api::add_options(parser, o.net, {{api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP}});
    parser.option({"-u", "--url"}, &o.URL,
                  "URL of the JSON object, beginning with \"http://\", \"https://\" or \"smb://\". Excludes "
                  "--filename.");
    parser.option({"--username"}, &o.USERNAME, "SMB user name.");
    parser.parse(argc, argv);
    return o;
}

json read_object(const Options& args) {
    if (args.FILENAME) return coe(lib::url::decode_json(coe(lib::disk::read_file(*args.FILENAME))));
    if (!args.URL) return nullptr;
    const std::string& url = *args.URL;
    if (coe(lib::url::source_protocol(url)) == "smb") {
        auto file = coe(lib::smb::open_file(url.substr(6), args.USERNAME.value_or(""),
                                            args.PASSWORD.value_or(""), args.net.TIMEOUT));
        return coe(lib::url::decode_json(coe(file.read_all())));
    }
    return coe(lib::url::fetch_json(url, api::fetch_options(args.net)));
}

// The text under the key: a text as it is, another value in its text form,
// none when the key or its value is missing.
std::optional<std::string> text_at(const json& object, const std::string& key) {
    if (key.empty()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : lib::txt::json2str(*it);
}

// The state under the key: 0 to 3 only, since it becomes the exit code.
int state_at(const json& object, const std::string& key) {
    if (key.empty()) return lib::base::STATE_UNKNOWN;
    auto it = object.find(key);
    if (it == object.end()) return lib::base::STATE_UNKNOWN;
    if (it->is_number_integer()) {
        const auto state = it->get<long long>();
        if (state >= lib::base::STATE_OK && state <= lib::base::STATE_UNKNOWN) return static_cast<int>(state);
    }
    cu(fmt::format("The value {} under \"{}\" is no state (0, 1, 2 or 3).", lib::txt::printable(it->dump()),
                   lib::txt::printable(key)));
}

// What the status line says for an object that gives no message: the keys
// it lacks ("missing "state" and "message" in the answer"), else why the
// message is empty. Such a report is never OK; a WARN or CRIT it states
// stands.
std::string no_message(const json& object, const Options& args) {
    std::string missing;
    for (const std::string* key : {&args.STATE_KEY, &args.MESSAGE_KEY}) {
        if (key->empty()) continue;
        const auto it = object.find(*key);
        if (it != object.end() && !(key == &args.MESSAGE_KEY && it->is_null())) continue;
        missing += fmt::format("{}\"{}\"", missing.empty() ? "" : " and ", lib::txt::printable(*key));
    }
    if (!missing.empty()) return fmt::format("missing {} in the answer", missing);
    if (args.MESSAGE_KEY.empty()) return "No message read: --message-key is empty.";
    return fmt::format("The message under \"{}\" is empty.", lib::txt::printable(args.MESSAGE_KEY));
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    if (args.FILENAME && args.URL)
        cu("The --filename and -u / --url parameter are mutually exclusive. Please only use one.");
    const json object = read_object(args);
    if (object.is_null()) cu("Nothing returned.");
    if (!object.is_object())
        cu(fmt::format("Expected a JSON object, got {}.", lib::txt::printable(object.dump(), 80)));

    int state = state_at(object, args.STATE_KEY);
    std::string message = text_at(object, args.MESSAGE_KEY).value_or("");
    const std::string perfdata = text_at(object, args.PERFDATA_KEY).value_or("");
    if (lib::txt::strip(message).empty()) {
        message = no_message(object, args);
        state = lib::base::get_worst(state, lib::base::STATE_UNKNOWN);
    }
    lib::base::oao(message, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
