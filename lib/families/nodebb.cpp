/*
 * Builds the command line shared by the NodeBB plugins and fetches one page with the result:
 * parse_args fills an Options according to the plugin's Features, and get_data then uses it as the
 * connection.
 */
#include "lib/families/nodebb.hpp"

#include <fmt/format.h>

#include "lib/check/severity.hpp"

namespace lib::nodebb {

int Options::severity() const { return severity::state(SEVERITY); }

Options parse_args(int argc, char** argv, const char* description, const char* version, const Features& f) {
    using api::Field;
    Options o;
    // The plugin's defaults go in before the parser receives the addresses of WARN and CRIT, so
    // they remain when the options are not given or not offered.
    o.WARN = f.warn;
    o.CRIT = f.crit;
    argparse::Parser parser(description, version);
    if (f.always_ok) api::add_options(parser, o, {{Field::AlwaysOk}});
    if (f.thresholds) {
        parser.option({"-c", "--critical"}, &o.CRIT,
                      fmt::format("Set the critical threshold for {}, in percent. Default: %(default)s", f.thresholds));
        parser.option({"-w", "--warning"}, &o.WARN,
                      fmt::format("Set the warning threshold for {}, in percent. Default: %(default)s", f.thresholds));
    }
    api::add_options(parser, o, {{Field::Insecure}, {Field::NoProxy}});
    if (f.severity) severity::add_option(parser, o.SEVERITY, fmt::format("The state of {}. Default: %(default)s", f.severity));
    api::add_options(parser, o,
                     {{Field::Test},
                      {Field::Timeout},
                      {Field::Token, {"-p", "--token"}, "NodeBB API bearer token, made by an administrator.", true},
                      {Field::Url, {}, "NodeBB base URL; the API path is appended to it. Default: %(default)s"}});
    parser.parse(argc, argv);
    return o;
}

// URL and path are joined as they are, so the path needs its leading "/": a URL ending in "/forum"
// with "/api/admin/dashboard" gives "/forum/api/admin/dashboard".
nlohmann::ordered_json get_data(const Options& o, std::string_view path) {
    return api::get(o, {.url = o.URL + std::string(path),
                        .auth = api::Auth::Bearer,
                        .header = {{"Accept", "application/json"}}})
        .json;
}

}  // namespace lib::nodebb
