#include "lib/families/restic.hpp"

#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/io/canned.hpp"
#include "lib/net/http_wire.hpp"

namespace lib::restic {

void add_repository_options(argparse::Parser& parser, Options& o) {
    parser.option({"--password-file"}, &o.PASSWORD_FILE,
                  "File to read the repository password from. Without it restic takes the password from "
                  "its environment (RESTIC_PASSWORD, RESTIC_PASSWORD_FILE, RESTIC_PASSWORD_COMMAND).");
    parser.option({"--repo"}, &o.REPO, "Repository location (a path, or a URL such as \"rest:https://host/\").")
        .required();
    parser.option({"--test"}, &o.TEST, canned::HELP, args::CSV);
}

void add_filter_options(argparse::Parser& parser, Options& o) {
    parser.append({"--host"}, &o.HOST, "Only consider snapshots for this host. Can be specified multiple times.");
    parser.append({"--path"}, &o.PATH,
                  "Only consider snapshots including this (absolute) path. Can be specified multiple times.");
    parser.append({"--tag"}, &o.TAG,
                  "Only consider snapshots including tag[,tag,...]. Can be specified multiple times.");
}

std::vector<std::string> command(const Options& o, bool json) {
    std::vector<std::string> argv{"restic"};
    if (json) argv.emplace_back("--json");
    argv.push_back("--repo=" + o.REPO);
    if (o.PASSWORD_FILE) argv.push_back("--password-file=" + *o.PASSWORD_FILE);
    return argv;
}

std::vector<std::string> filters(const Options& o) {
    std::vector<std::string> argv;
    for (const auto& host : o.HOST) argv.push_back("--host=" + host);
    for (const auto& path : o.PATH) argv.push_back("--path=" + path);
    for (const auto& tag : o.TAG) argv.push_back("--tag=" + tag);
    return argv;
}

std::string mask_location(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    http_wire::for_each_url(text, [&](std::size_t at, const http_wire::UrlParts& parts) {
        // A port and what follows it that may be a password are hidden in
        // place, after the host the command was given.
        const std::optional<std::string_view> hidden = parts.ambiguous ? parts.ambiguous : parts.userinfo;
        if (!hidden) return;
        const std::size_t start = parts.ambiguous ? static_cast<std::size_t>(hidden->data() - text.data()) : at + 3;
        out.append(text.substr(pos, start - pos));
        out.append("********");
        pos = start + hidden->size();
    });
    out.append(text.substr(pos));
    return out;
}

std::string shown(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return mask_location(line);
}

shell::CommandResult run(const Options& o, const std::vector<std::string>& argv) {
    auto result = canned::output_or_run(o.TEST, argv);
    // The runner's error text names the command, repository location included.
    if (!result.ok) result.error = mask_location(result.error);
    return base::coe(std::move(result));
}

nlohmann::ordered_json read_json(const Options& o, const std::vector<std::string>& argv) {
    const auto result = run(o, argv);
    if (!result.err.empty()) base::cu(result.err);
    auto answer = jsonpath::parse(result.out);
    if (!answer) base::cu("No JSON object could be decoded.");
    return std::move(*answer);
}

}  // namespace lib::restic
