// adc-virtual-listeners: the virtual services of a Kemp LoadMaster, read
// through its HTTPS API; a service that is down alerts.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/severity.hpp"
#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/result.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"
#include "lib/net/xml.hpp"

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks the virtual services of a Kemp LoadMaster over its HTTPS API and alerts when one of them "
    "(optionally only those whose nickname contains a text) is down.";

constexpr long long DEFAULT_TIMEOUT = 3;

struct Options {
    api::Connection net{.TIMEOUT = DEFAULT_TIMEOUT};
    bool ALWAYS_OK = false;
    std::optional<std::string> FILTER;
    std::string HOSTNAME;
    std::string PASSWORD;
    std::string PORT = "443";
    std::string SEVERITY = "warn";
    std::string USERNAME;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--filter"}, &o.FILTER,
                  "Only check virtual services whose nickname contains this text (case-sensitive).");
    parser.option({"-H", "--hostname"}, &o.HOSTNAME, "The LoadMaster's address.").required();
    api::add_options(parser, o.net, {{api::Field::Insecure}, {api::Field::NoProxy}});
    parser.option({"--password"}, &o.PASSWORD, "The API password.").required();
    parser.option({"--port"}, &o.PORT, "The LoadMaster's port. Default: 443");
    lib::severity::add_option(parser, o.SEVERITY, "State of a virtual service that is down. Default: warn");
    api::add_options(parser, o.net, {{api::Field::Test}, {api::Field::Timeout}});
    parser.option({"-u", "--username"}, &o.USERNAME, "The API user.").required();
    parser.parse(argc, argv);
    return o;
}

api::Answer answer(const Options& o, const std::string& url) {
    return api::get(o.net, {.url = url,
                            .decode = api::Decode::None,
                            .header = {lib::url::basic_auth(o.USERNAME, o.PASSWORD)}});
}

// The child element of a virtual service; a service without it ends the run.
lib::xml::Node child(lib::xml::Node vs, const char* name) {
    const lib::xml::Node found = vs.child(name);
    if (!found) throw std::runtime_error(fmt::format("A virtual service of the answer has no {}.", name));
    return found;
}

// What the list tells: the services counted, the worst state, their table.
struct Listing {
    long long count = 0;
    int state = lib::base::STATE_OK;
    std::string table;
};

// The virtual services of the answer, judged. The answer holds them: a
// service's texts are read out of it while it is judged and again while its
// row of the table is written, counted in the answer's budget while they are
// held, and so is the table.
lib::Result<Listing> judge(lib::Result<lib::xml::Document> doc, const Options& args) {
    using namespace lib::base;
    if (!doc.ok) return lib::fail(std::move(doc.error));
    lib::xml::Parsed& answer = *doc.value;
    lib::jsonpath::Budget& budget = answer.budget;
    const lib::xml::Node root = answer.document_element();
    // An error document (a refused login or command) carries no Success, or
    // says so in its status: its error text, never "0 services checked".
    const std::string_view code = root.attribute("code").value();
    const std::string_view stat = root.attribute("stat").value();
    const lib::xml::Node success = root.child("Success");
    if (!success || (!code.empty() && code != "ok") || (!stat.empty() && !stat.starts_with('2'))) {
        const lib::xml::HeldText text(root.child("Error"), budget);
        std::string error = lib::txt::printable(lib::txt::strip(*text));
        if (error.empty()) error = "the answer holds no virtual services";
        return lib::fail(fmt::format("The LoadMaster answered with an error (status {}): {}",
                                     stat.empty() ? "none" : lib::txt::printable(stat), error));
    }

    // A list of no services holds an empty Data; without one it lists none at all.
    const lib::xml::Node data = success.child("Data");
    if (!data) return lib::fail("The LoadMaster's answer has no Data in its Success element.");

    const int down_state = lib::severity::state(args.SEVERITY);
    // Hands each service --filter keeps to `put`: its NickName, its Status
    // and whether it is down.
    const auto services = [&](const auto& put) {
        for (lib::xml::Node vs : data.children("VS")) {
            const lib::xml::HeldText nick(child(vs, "NickName"), budget);
            const lib::xml::HeldText status(child(vs, "Status"), budget);
            if (args.FILTER && nick->find(*args.FILTER) == std::string::npos) continue;
            put(*nick, *status, lib::txt::iequals(*status, "down"));
        }
    };
    Listing listing;
    services([&](std::string_view, std::string_view, bool down) {
        ++listing.count;
        if (down) listing.state = get_worst(listing.state, down_state);
    });
    const std::string marker = " " + state2str(down_state, false);
    listing.table = get_table(
        [&](const auto& put) {
            std::string cell;
            TableCells row(2);
            services([&](std::string_view nick, std::string_view status, bool down) {
                cell = status;
                if (down) cell += marker;
                row[0] = nick;
                row[1] = cell;
                put(row);
            });
        },
        {"NickName", "Status"}, budget);
    return lib::ok(std::move(listing));
}

void main_(int argc, char** argv) {
    using namespace lib::base;
    const Options args = parse_args(argc, argv);

    const std::string url = lib::url::origin("https", args.HOSTNAME, args.PORT) + "/access/listvs";
    api::Answer listed = answer(args, url);
    const auto listing =
        lib::xml::decode(std::move(listed.body), lib::url::answer_source(url), listed.charset,
                         [&args](lib::Result<lib::xml::Document> doc) { return judge(std::move(doc), args); });
    if (!listing.ok) cu(listing.error);
    const Listing& list = listing.value;
    std::string message = fmt::format("{} {} checked. ", list.count, lib::txt::pluralize("service", list.count));
    if (!list.table.empty()) {
        message += "\n\n";
        message += list.table;
    }
    oao(message, list.state, get_perfdata("services", list.count, "", {}, {}, 0), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
