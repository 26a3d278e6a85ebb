// cloud-object-store: an OpenStack Swift account (containers, objects, bytes
// used, quota) and the free quota of each container, logging in with the
// credentials of an OpenStack rc file.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "lib/io/disk.hpp"
#include "lib/families/openstack.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Reports an OpenStack Swift (Object Storage) account: its containers, objects, bytes used and "
    "quota, and checks the free quota of every container that has one. Logs in to the Identity "
    "service (v3) with the credentials of an OpenStack rc file and reads the Object Storage endpoint "
    "of OS_INTERFACE (default public) in OS_REGION_NAME from the service catalog.";

constexpr bool DEFAULT_ALWAYS_OK = false;
// Both thresholds are for free space, so the critical one is the smaller. They are whole GiB and
// are turned into bytes only where they are compared.
constexpr long long DEFAULT_CRIT = 10;  // GiB
constexpr const char* DEFAULT_RC_FILE = "/var/spool/icinga2/.openstack.cnf";
constexpr long long DEFAULT_WARN = 50;  // GiB
constexpr const char* DEFAULT_INTERFACE = "public";
constexpr const char* DEFAULT_AUTH_VERSION = "3";
// This is 1024 to the third power. As a double it also makes the product with a threshold a
// double, so a huge option value does not overflow an integer.
constexpr double GIB = 1073741824.0;

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long CRIT = DEFAULT_CRIT;
    std::string RC_FILE = DEFAULT_RC_FILE;
    // Unset means a real login. Once the option is given, the answers come from files and the rc
    // file is not read.
    std::optional<std::vector<std::string>> TEST;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the free quota of a container, in GiB. Default: {}",
                              DEFAULT_CRIT));
    parser.option({"--rc-file"}, &o.RC_FILE,
                  fmt::format("The OpenStack rc file with the credentials. Default: {}", DEFAULT_RC_FILE));
    parser.option({"--test"}, &o.TEST,
                  "For unit tests. Its first item is the path prefix of the answers: "
                  "<prefix>-stat_account, <prefix>-list_account_part and <prefix>-stat_container-<name>.",
                  lib::args::CSV);
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the free quota of a container, in GiB. Default: {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// Answer headers by lower-case name.
using Headers = std::map<std::string, std::string>;

// The keys of headers are in lower case, whichever way the container was read. The lookups below
// rely on that, as they ask for lower-case names.
struct Container {
    std::string name;
    Headers headers;
};

struct Account {
    Headers headers;
    std::vector<Container> containers;
};

Headers lower_case(const lib::url::ResponseHeader& header) {
    Headers out;
    // HTTP header names do not depend on case, so they are folded once here. If two names become
    // the same, emplace keeps the first value and drops the later one.
    for (const auto& [name, value] : header.items) out.emplace(lib::txt::lower(name), value);
    return out;
}

// The headers of a canned statistics record; values may be texts or numbers.
Headers headers_of(const nlohmann::ordered_json& record) {
    Headers out;
    const auto& headers = lib::jsonpath::get(record, "headers");
    // The error shows the value that was found, in printable form, so a wrong record can be
    // recognised from the output.
    if (!headers.is_object())
        throw lib::jsonpath::WrongType("\"headers\" is no object in the answer: " +
                                       lib::txt::printable(lib::txt::json2str(headers)));
    for (const auto& [name, value] : headers.items())
        out.emplace(lib::txt::lower(name), value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

nlohmann::ordered_json read_json(const std::string& path) {
    // The inner coe ends the run when the file cannot be read, and the outer one when its content
    // is no JSON.
    return lib::base::coe(lib::url::decode_json(lib::base::coe(lib::disk::read_file(path))));
}

Account from_files(const std::string& prefix) {
    Account account;
    const auto stat = read_json(prefix + "-stat_account");
    // This comes before the headers are read, so a record of a failed request ends with its own
    // error text and not with a complaint about missing headers. An "error" that is null counts as
    // no error.
    if (const auto* error = lib::jsonpath::find(stat, "error"); error && !error->is_null())
        lib::base::cu(lib::txt::printable(lib::txt::json2str(*error)));
    account.headers = headers_of(stat);
    const auto part = read_json(prefix + "-list_account_part");
    for (const auto& entry : lib::jsonpath::list(part, "listing")) {
        const std::string name = lib::jsonpath::get(entry, "name").get<std::string>();
        // The container's name becomes part of the file name as it is, so each listed container
        // needs a file of its own.
        const auto container = read_json(prefix + "-stat_container-" + name);
        // A container whose record reports no success is left out without ending the run, just as
        // from_cloud leaves out one whose request fails.
        if (!lib::jsonpath::truthy(lib::jsonpath::get(container, "success"))) continue;
        account.containers.push_back({name, headers_of(container)});
    }
    return account;
}

std::string setting(const std::map<std::string, std::string>& rc, const char* key, const char* fallback = "") {
    const auto it = rc.find(key);
    // An empty value counts as absent, so a line such as "OS_INTERFACE=" in the rc file gives the
    // fallback and not an empty interface.
    return it == rc.end() || it->second.empty() ? fallback : it->second;
}

Account from_cloud(const Options& args) {
    const auto rc = lib::base::coe(lib::disk::read_env(args.RC_FILE));
    // Both settings are tested, and an absent one passes through its fallback "3". A value of
    // "2.0" in either ends the run before the login, with a message that names the setting.
    for (const auto& [key, fallback] : {std::pair{"ST_AUTH_VERSION", DEFAULT_AUTH_VERSION},
                                        std::pair{"OS_IDENTITY_API_VERSION", DEFAULT_AUTH_VERSION}}) {
        const std::string version = setting(rc, key, fallback);
        if (version != "3" && version != "3.0")
            lib::base::cu(fmt::format("Only version 3 of the Identity API is supported, not \"{}\" ({} in {}).",
                                      lib::txt::printable(version), key, args.RC_FILE));
    }
    // Each step needs the one before: the credentials open the session, whose catalog yields the
    // storage address. coe ends the run at the first failure with that step's own message.
    const auto credentials = lib::base::coe(lib::openstack::credentials(rc, args.RC_FILE));
    const auto session = lib::base::coe(lib::openstack::authenticate(credentials));
    const std::string storage = lib::base::coe(lib::openstack::endpoint(
        session.catalog, "object-store", setting(rc, "OS_INTERFACE", DEFAULT_INTERFACE), setting(rc, "OS_REGION_NAME")));

    Account account;
    // The account's headers are required, so a failure here ends the run, unlike one for a single
    // container below.
    account.headers = lower_case(lib::base::coe(lib::openstack::head(session, storage)));
    // The callback gets one page of the listing at a time and asks for the headers of each
    // container on it. That is one more request per container, so the running time grows with
    // their number.
    lib::base::coe(lib::openstack::list_containers(session, storage, [&](const nlohmann::ordered_json& page) {
        for (const auto& entry : page) {
            const std::string name = lib::jsonpath::get(entry, "name").get<std::string>();
            auto stat = lib::openstack::head(session, lib::openstack::container_url(storage, name));
            // A container that cannot be read, for example because it was deleted after the
            // listing, is left out of the table and of the state, and the others are still
            // checked.
            if (stat.ok) account.containers.push_back({name, lower_case(stat.value)});
        }
    }));
    return account;
}

// A header as a whole number; 0 when it is absent.
long long number(const Headers& headers, const char* name, std::string_view owner) {
    const auto it = headers.find(name);
    // Absent and 0 give the same result, which main_ uses for the quota: either way the container
    // has no limit.
    if (it == headers.end()) return 0;
    const auto value = lib::base::to_integer<long long>(lib::txt::strip(it->second));
    // Text that is no whole number ends the run instead of counting as 0, since a quota misread as
    // 0 would switch off the check of that container. owner appears only in this message.
    if (!value)
        lib::base::cu(fmt::format("The header {} of {} is no whole number: \"{}\"", name, lib::txt::printable(owner),
                                  lib::txt::printable(it->second)));
    return *value;
}

// The header as it came, for the performance data; "0" when it is absent.
std::string raw(const Headers& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? "0" : it->second;
}

std::string account_message(const Headers& h) {
    std::string msg = "Account: ";
    // A part is shown only when its header is there and not 0. Malformed text ends the run inside
    // number, so the calls that follow can rely on a valid value.
    const auto present = [&](const char* name) {
        const auto it = h.find(name);
        return it != h.end() && number(h, name, "the account") != 0;
    };
    if (present("x-account-container-count")) {
        const long long n = number(h, "x-account-container-count", "the account");
        msg += fmt::format("{} container{}, ", n, lib::txt::pluralize("", n));
    }
    if (present("x-account-object-count")) {
        const long long n = number(h, "x-account-object-count", "the account");
        msg += fmt::format("{} object{}, ", lib::human::number2human(static_cast<double>(n)),
                           lib::txt::pluralize("", n));
    }
    if (present("x-account-bytes-used"))
        msg += lib::human::bytes2human(static_cast<double>(number(h, "x-account-bytes-used", "the account"))) +
               " used, ";
    if (present("x-account-meta-quota-bytes"))
        msg += lib::human::bytes2human(static_cast<double>(number(h, "x-account-meta-quota-bytes", "the account"))) +
               " quota, ";
    // Each part ends in ", " because it cannot know whether another follows, so the last separator
    // is cut off here. The bare heading ends in a colon and a space and is left alone.
    if (msg.ends_with(", ")) msg.resize(msg.size() - 2);
    return msg;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    // An option without items gives an empty prefix, as front() must not be called on an empty
    // vector.
    const Account account = args.TEST ? from_files(args.TEST->empty() ? std::string() : args.TEST->front())
                                      : from_cloud(args);

    int state = lib::base::STATE_OK;
    std::string perfdata;
    lib::base::TableRows rows;
    for (const auto& c : account.containers) {
        // The owner is built for the error messages of number, so a bad header can be traced to
        // its container.
        const std::string owner = "container \"" + c.name + "\"";
        const long long used = number(c.headers, "x-container-bytes-used", owner);
        const long long quota = number(c.headers, "x-container-meta-quota-bytes", owner);
        const long long items = number(c.headers, "x-container-object-count", owner);
        std::string free_cell;
        std::string used_cell = lib::human::bytes2human(static_cast<double>(used));
        // Without a quota there is no free space to judge: the container is listed with an empty
        // last cell and cannot change the state. The test also keeps the percentage below from
        // dividing by 0.
        if (quota != 0) {
            // This turns negative when a container holds more than its quota. The state is judged
            // on the true value, while the cell shows 0, so the table has no negative size.
            const long long free = quota - used;
            // "le" alerts when the free space is at or below a threshold. With a quota of 100 GiB
            // and 60 used, 40 are free: that is within the default 50 but above 10, so the
            // container warns, and its used cell ends in "(60%)".
            const int container_state = lib::base::get_state(free, args.WARN * GIB, args.CRIT * GIB, "le");
            state = lib::base::get_worst(state, container_state);
            free_cell = lib::human::bytes2human(static_cast<double>(free > 0 ? free : 0)) +
                        lib::base::state2str(container_state, true, " ");
            used_cell += fmt::format(
                " ({}%)", lib::base::num2str(lib::base::round1(lib::base::percent(static_cast<double>(used),
                                                                                  static_cast<double>(quota)))));
        }
        // The keys must match the column list of get_table below. A container without a quota
        // shows a size of 0 in that column.
        rows.push_back({{"container", c.name},
                        {"items", lib::human::number2human(static_cast<double>(items))},
                        {"quota", lib::human::bytes2human(static_cast<double>(quota))},
                        {"used", used_cell},
                        {"free", free_cell}});
        // The performance data carries the header's own text, not the rounded form of the table,
        // so no digits are lost. number has already accepted both headers above, so malformed text
        // does not get this far.
        perfdata += lib::base::get_perfdata(c.name + "_items", std::string_view(raw(c.headers, "x-container-object-count")),
                                            {}, {}, {}, 0);
        perfdata += lib::base::get_perfdata(c.name + "_used", std::string_view(raw(c.headers, "x-container-bytes-used")),
                                            "B", {}, {}, 0);
    }

    std::string msg = account_message(account.headers);
    // The rows are empty both when the account has no containers and when none of them could be
    // read. The state is then still OK, so this sentence is what tells such a run from a real
    // check.
    if (rows.empty())
        msg += ". Nothing checked.";
    else
        msg += "\n\n" + lib::base::get_table(rows, {"container", "items", "quota", "used", "free"},
                                             {"Container", "Items", "Quota", "Used", "Free"});
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
