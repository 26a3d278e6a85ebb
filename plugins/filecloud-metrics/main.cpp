// filecloud-metrics: the statistics of a Nextcloud server from its serverinfo
// API (users and active users, files, apps, shares, storages, PHP, database,
// web server). Informational: always OK.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

namespace {

namespace api = lib::api;

constexpr const char* VERSION = "2024041601";
constexpr const char* DESCRIPTION =
    "Reports Nextcloud server statistics (active users, shares, storages, PHP and database) from the "
    "serverinfo API. Always returns OK.";

constexpr long long DEFAULT_TIMEOUT = 8;
// Ends in "/info" as main_ demands of every address, so a replacement must do so as well.
constexpr const char* DEFAULT_URL = "http://localhost/nextcloud/ocs/v2.php/apps/serverinfo/api/v1/info";
constexpr const char* DEFAULT_USERNAME = "admin";
constexpr const char* NOT_AVAILABLE = "n/a";

lib::api::Connection parse_args(int argc, char** argv) {
    // The defaults are in place before the options are registered, so an option that is not given
    // leaves its value as set here. The password has no default and is marked as required below.
    lib::api::Connection o{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL, .USERNAME = DEFAULT_USERNAME};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o,
                          {{api::Field::Insecure},
                           {api::Field::NoProxy},
                           {api::Field::Password, {}, "Nextcloud API password.", true},
                           {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                           {api::Field::Url, {}, "Nextcloud serverinfo API URL. Default: %(default)s"},
                           {api::Field::Username, {}, "Nextcloud API username. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

// The serverinfo data below ocs.data, read by paths; a key that holds a
// "." itself (memcache.local) is read from its parent object.
class Data {
public:
    // Keeps a reference, not a copy: the JSON document must outlive the Data object. In main_ that
    // is `answer`, which is declared before it in the same scope.
    explicit Data(const nlohmann::ordered_json& data) : data_(data) {}

    [[nodiscard]] const nlohmann::ordered_json& get(std::string_view path) const {
        return lib::jsonpath::get(data_, path);
    }
    // For keys such as "memcache.local" in "nextcloud.system". Joined into one path, the key would
    // be split at its own dot and looked up as "local" inside "memcache", so only the parent is
    // read by path and the key is taken whole.
    [[nodiscard]] const nlohmann::ordered_json& get(std::string_view parent, const std::string& key) const {
        const auto& object = get(parent);
        // Checked before at() so that a missing key is reported with its full name, as in missing
        // "nextcloud.system.memcache.local" in the answer.
        if (!object.is_object() || !object.contains(key))
            throw lib::jsonpath::Missing(fmt::format("missing \"{}.{}\" in the answer", parent, key));
        return object.at(key);
    }
    // The number as the server sent it, integer or not.
    [[nodiscard]] lib::base::Value value(std::string_view path) const {
        return lib::base::answer_value(lib::jsonpath::get_number(data_, path));
    }
    // An optional count: its value, or "n/a" (which counts as plural and
    // goes into the performance data as undetermined).
    [[nodiscard]] lib::base::Value optional(std::string_view path) const {
        // Absent and null are treated alike. A key that is present with another value goes through
        // value() and has to be a number there; it does not turn into "n/a".
        const auto* v = lib::jsonpath::find(data_, path);
        return v && !v->is_null() ? value(path) : lib::base::Value(NOT_AVAILABLE);
    }
    [[nodiscard]] std::string text(std::string_view path) const {
        return lib::txt::printable(lib::txt::json2str(get(path)));
    }

private:
    const nlohmann::ordered_json& data_;
};

// "<count> <noun>" with the noun's plural ending unless the count is 1.
std::string counted(const lib::base::Value& count, std::string_view noun) {
    // The text test comes first because "n/a" has no number to compare. pluralize() only needs to
    // know whether the count is one, so everything else is passed as 0: "1 group", but "0 groups"
    // and "n/a mails".
    const bool one = !count.is_text() && count.to_double() == 1;
    return fmt::format("{} {}", count.text(), lib::txt::pluralize(noun, one ? 1LL : 0LL));
}

// The database size in whole bytes (sent as a number or as text).
long long database_size(const Data& d) {
    // The cast drops any fraction. message() and the performance data both use this function, so
    // they start from the same number of bytes.
    return static_cast<long long>(lib::jsonpath::number(d.get("server.database"), "size"));
}

// A memcache class name without its "\OC\" parts.
std::string memcache(const nlohmann::ordered_json& name) {
    std::string text = lib::txt::json2str(name);
    // Each pass removes four characters and searches again from the start until none are left, so
    // the loop comes to an end. "\OC\Memcache\APCu" becomes "Memcache\APCu".
    for (std::size_t at; (at = text.find("\\OC\\")) != std::string::npos;) text.erase(at, 4);
    return lib::txt::printable(text);
}

// Builds the whole text from Data without any request of its own. The first line is the summary,
// the starred lines are details; each ends in a newline except the last.
std::string message(const Data& d) {
    const auto updates = d.value("nextcloud.system.apps.num_updates_available");
    const auto users = d.value("nextcloud.storage.num_users");
    const auto last5 = d.value("activeUsers.last5minutes");
    const auto last1h = d.value("activeUsers.last1hour");
    const auto last24h = d.value("activeUsers.last24hours");
    std::string msg = fmt::format(
        "{} users ({}/{}/{} in the last 5min/1h/24h), {} files, {} apps ({} available), v{}\n", users.text(),
        last5.text(), last1h.text(), last24h.text(),
        lib::human::number2human(d.value("nextcloud.storage.num_files").to_double()),
        d.value("nextcloud.system.apps.num_installed").text(), counted(updates, "update"),
        d.text("nextcloud.system.version"));
    // Arguments are matched to the braces by position, and a swap of two counts would still
    // compile. Mail and room shares go through optional(), so a server that does not report them
    // gives "n/a" here instead of an error.
    msg += fmt::format("* Shares: {} ({}, {} [{} w/o password], {}, {}, {}, {} federated sent)\n",
                       d.value("nextcloud.shares.num_shares").text(),
                       counted(d.value("nextcloud.shares.num_shares_groups"), "group"),
                       counted(d.value("nextcloud.shares.num_shares_link"), "link"),
                       d.value("nextcloud.shares.num_shares_link_no_password").text(),
                       counted(d.optional("nextcloud.shares.num_shares_mail"), "mail"),
                       counted(d.optional("nextcloud.shares.num_shares_room"), "room"),
                       counted(d.value("nextcloud.shares.num_shares_user"), "user"),
                       d.value("nextcloud.shares.num_fed_shares_sent").text());
    msg += fmt::format("* Federated Shares: {} received\n", d.value("nextcloud.shares.num_fed_shares_received").text());
    msg += fmt::format("* Storages: {} ({} home, {} other, {} local)\n",
                       d.value("nextcloud.storage.num_storages").text(),
                       d.value("nextcloud.storage.num_storages_home").text(),
                       d.value("nextcloud.storage.num_storages_other").text(),
                       d.value("nextcloud.storage.num_storages_local").text());
    msg += fmt::format("* PHP: v{}, upload_max_filesize={}, max_execution_time={}s, memory_limit={}\n",
                       d.text("server.php.version"),
                       lib::human::bytes2human(d.value("server.php.upload_max_filesize").to_double()),
                       d.value("server.php.max_execution_time").text(),
                       lib::human::bytes2human(d.value("server.php.memory_limit").to_double()));
    msg += fmt::format("* DB: {} v{}, size={}\n", d.text("server.database.type"), d.text("server.database.version"),
                       lib::human::bytes2human(database_size(d)));
    msg += fmt::format("* Web: {}, local memcache: {}, locking memcache: {}", d.text("server.webserver"),
                       memcache(d.get("nextcloud.system", "memcache.local")),
                       memcache(d.get("nextcloud.system", "memcache.locking")));
    return msg;
}

// Address checks come before the request, the status check before the data is read, and message
// and performance data are complete before anything is printed. The steps rely on oao() ending the
// run, as nothing returns after the early calls.
void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    lib::base::coe(lib::url::check_scheme(args.URL));
    // The query string is appended to the address as it stands, so it must end with the path. One
    // that already had a query would get a second "?".
    if (!args.URL.ends_with("/info")) lib::base::oao("--url parameter has to end in \"/info\".", lib::base::STATE_UNKNOWN);

    // Nextcloud's OCS interface expects the OCS-APIRequest header. skipApps=false asks for the app
    // figures too, from which the installed apps and the available updates are read. `answer` is a
    // value of its own, so it outlives the temporary that get() returns.
    const auto answer = api::get(args, {.url = args.URL + "?format=json&skipApps=false",
                                        .auth = api::Auth::Basic,
                                        .header = {{"OCS-APIRequest", "true"}}})
                            .json;
    // find() rather than get(), so that an answer without a status ends in the plain message
    // below, just like one whose status is not "ok".
    const auto* status = lib::jsonpath::find(answer, "ocs.meta.status");
    if (!status || *status != "ok")
        lib::base::oao("Sorry, something went wrong - no \"ok\" state returned.", lib::base::STATE_UNKNOWN);

    const Data d(lib::jsonpath::get(answer, "ocs.data"));
    const std::string msg = message(d);

    std::string perfdata;
    // Appends to perfdata with no warning or critical range and a minimum of 0, since these
    // figures are informational.
    const auto perf = [&](std::string_view label, const lib::base::Value& v, std::string_view unit = {}) {
        perfdata += lib::base::get_perfdata(label, v, unit, {}, {}, 0);
    };
    perf("nc_system_apps_num_installed", d.value("nextcloud.system.apps.num_installed"));
    // The same key names the JSON field and the end of the label: num_users is read from
    // nextcloud.storage.num_users and written as nc_storage_num_users. A change of key therefore
    // also renames the metric.
    for (const char* key : {"num_users", "num_files", "num_storages", "num_storages_local", "num_storages_home",
                            "num_storages_other"})
        perf(fmt::format("nc_storage_{}", key), d.value(fmt::format("nextcloud.storage.{}", key)));
    for (const char* key : {"num_fed_shares_received", "num_fed_shares_sent", "num_shares", "num_shares_groups",
                            "num_shares_link", "num_shares_link_no_password"})
        perf(fmt::format("nc_shares_{}", key), d.value(fmt::format("nextcloud.shares.{}", key)));
    // Kept out of the loop above, which reads with value(), because these two may be absent and
    // then count as undetermined.
    perf("nc_shares_num_shares_mail", d.optional("nextcloud.shares.num_shares_mail"));
    perf("nc_shares_num_shares_room", d.optional("nextcloud.shares.num_shares_room"));
    perf("nc_shares_num_shares_user", d.value("nextcloud.shares.num_shares_user"));
    perf("nc_server_database_size", database_size(d), "B");
    // Written out one by one because the labels shorten the server's names, last5minutes to
    // last5min for example.
    perf("nc_active_users_last5min", d.value("activeUsers.last5minutes"));
    perf("nc_active_users_last1h", d.value("activeUsers.last1hour"));
    perf("nc_active_users_last24h", d.value("activeUsers.last24hours"));
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
