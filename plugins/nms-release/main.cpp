// nms-release: the versions of a LibreNMS instance (LibreNMS itself, the
// database schema and server, Net-SNMP, PHP, Python, RRDtool) as its REST API
// reports them. Informational: it always ends OK unless the API fails.
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/librenms.hpp"
#include "lib/frames/api.hpp"
#include "lib/core/version.hpp"

namespace {

constexpr const char* VERSION = "2024012901";
constexpr const char* DESCRIPTION =
    "Reports the versions of a LibreNMS instance (LibreNMS, database schema, database server, Net-SNMP, "
    "PHP, Python and RRDtool) as its REST API gives them. Always returns OK unless the API cannot be "
    "read.";

constexpr long long DEFAULT_TIMEOUT = 3;
constexpr const char* DEFAULT_URL = "http://localhost";

namespace api = lib::api;
namespace nms = lib::librenms;
using json = nlohmann::ordered_json;

api::Connection parse_args(int argc, char** argv) {
    api::Connection o{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL};
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    api::add_options(parser, o,
                     {{api::Field::Insecure},
                      {api::Field::NoProxy, {}, "Do not use a proxy. Default: use the proxy the environment names."},
                      {api::Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {api::Field::Token, {}, "LibreNMS API token.", true},
                      {api::Field::Url, {}, "LibreNMS API URL. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

// A field of the answer as the message shows it; a missing one ends the run
// UNKNOWN naming it.
std::string field(const json& record, std::string_view name) {
    return lib::txt::printable(lib::txt::json2str(lib::jsonpath::get(record, name)));
}

// A version as a number for the performance data; "U" (not determined) for a
// text without digits.
lib::base::Value version_value(const json& version) {
    try {
        return lib::version::version2float(lib::txt::json2str(version));
    } catch (const std::invalid_argument&) {
        return "U";
    }
}

std::string perf(std::string_view label, const json& version) {
    return lib::base::get_perfdata(label, version_value(version), {}, {}, {}, 0);
}

void main_(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    const json answer = nms::get_data(args, "/api/v0/system");
    const json& system = lib::jsonpath::get(answer, "system.0");

    // Older instances name the database server's version mysql_ver.
    const json database_ver = nms::get_prop_value(system, "database_ver");
    const char* db_key = database_ver.is_null() ? "mysql_ver" : "database_ver";

    std::string msg = "LibreNMS " + field(system, "local_ver");
    if (const auto branch = nms::get_prop(system, "local_branch"); !branch.empty())
        msg += fmt::format(" (Git: {})", lib::txt::printable(branch));
    msg += fmt::format(", DB-Schema {}, {}, Net-SNMP {}, PHP {}, Python {}, RRD-Tool {}", field(system, "db_schema"),
                       field(system, db_key), field(system, "netsnmp_ver"), field(system, "php_ver"),
                       field(system, "python_ver"), field(system, "rrdtool_ver"));

    const json db_version =
        version_value(database_ver).is_text() ? nms::get_prop_value(system, "mysql_ver") : database_ver;
    std::string perfdata = perf("db-version", db_version);
    for (const auto& [label, key] : {std::pair{"netsnmp-version", "netsnmp_ver"}, {"webscript-eol", "php_ver"},
                                     {"interpreter-eol", "python_ver"}, {"rrdtool-version", "rrdtool_ver"}})
        perfdata += perf(label, lib::jsonpath::get(system, key));
    perfdata = perf("nms-release", lib::jsonpath::get(system, "local_ver")) + perfdata;
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
