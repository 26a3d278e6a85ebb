#include "lib/families/wildfly.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

namespace lib::wildfly {

using json = nlohmann::ordered_json;

Options parse_args(int argc, char** argv, const char* description, const char* version, const Features& f) {
    using api::Field;
    Options o;
    if (f.warn) o.WARN = f.warn;
    if (f.crit) o.CRIT = f.crit;
    argparse::Parser parser(description, version);
    if (f.always_ok) api::add_options(parser, o, {{Field::AlwaysOk}});
    if (f.thresholds)
        parser.option({"--critical"}, &o.CRIT,
                      fmt::format("Set the critical threshold for {}. Default: {}", f.thresholds, f.crit),
                      f.threshold_type);
    if (f.filter) {
        auto* list = std::string_view(f.filter) == "--datasource" ? &o.DATASOURCE : &o.DEPLOYMENT;
        parser.append({f.filter}, list, fmt::format("{} Can be specified multiple times. Default: all", f.filter_help));
    }
    api::add_options(parser, o,
                     {{Field::Insecure, {},
                       "This option explicitly allows insecure SSL connections. It has an effect only together with "
                       "--no-proxy: on the route through proxies, digest-authenticated requests always verify "
                       "certificates."}});
    parser.option({"--instance"}, &o.INSTANCE, "The server (server-config) to address in domain mode.");
    parser.option({"--mode"}, &o.MODE, fmt::format("How the server runs. Default: {}", DEFAULT_MODE))
        .choices({"standalone", "domain"});
    api::add_options(parser, o, {{Field::NoProxy}});
    parser.option({"--node"}, &o.NODE, "The host to address in domain mode.");
    api::add_options(parser, o,
                     {{Field::Password, {"-p", "--password"}, "The password of the management user.", true},
                      {Field::Timeout},
                      {Field::Url, {}, "The base URL of the management interface. Default: %(default)s"},
                      {Field::Username, {}, "The management user. Default: %(default)s", true}});
    if (f.thresholds)
        parser.option({"--warning"}, &o.WARN,
                      fmt::format("Set the warning threshold for {}. Default: {}", f.thresholds, f.warn),
                      f.threshold_type);
    parser.parse(argc, argv);
    if (o.MODE == "domain" && (!o.NODE || !o.INSTANCE))
        base::cu("--mode domain needs the host and the server to address: give --node and --instance.");
    return o;
}

json body(const Request& r) {
    json out = json::object();
    out["operation"] = r.operation;
    if (r.include_runtime) out["include-runtime"] = "true";
    if (r.recursive) out["recursive"] = "true";
    if (!r.address.empty()) {
        json address = json::array();
        for (const auto& [key, value] : r.address) address.push_back(json{{key, value}});
        out["address"] = std::move(address);
    }
    if (r.name) out["name"] = *r.name;
    if (r.json) out["json"] = 1;
    return out;
}

Request mbean(std::string type) {
    return {.operation = "read-resource",
            .include_runtime = true,
            .address = {{"core-service", "platform-mbean"}, {"type", std::move(type)}}};
}

std::string request_url(const Options& o, std::string_view suffix) {
    std::string out = o.URL + "/management" + std::string(suffix);
    if (o.MODE == "domain")
        out += fmt::format("/host/{}/server/{}", url::quote(o.NODE.value_or(""), ""),
                           url::quote(o.INSTANCE.value_or(""), ""));
    return out;
}

json get_data(const Options& o, const Request& request, std::string_view suffix) {
    const json answer = api::get(o, {.url = request_url(o, suffix),
                                     .auth = api::Auth::Digest,
                                     .header = {{"Content-Type", "application/json"}},
                                     .data = body(request),
                                     .encoding = url::Encoding::SerializedJson})
                            .json;
    const json* outcome = jsonpath::find(answer, "outcome");
    if (outcome == nullptr || *outcome != "success")
        base::oao(fmt::format("Error fetching data: \"{}\"", answer.dump(-1, ' ', false, json::error_handler_t::replace)),
                  base::STATE_UNKNOWN, {}, o.ALWAYS_OK);
    return jsonpath::get(answer, "result");
}

const json& result_list(const json& result) {
    if (!result.is_array())
        throw jsonpath::WrongType(fmt::format("\"result\" is no list in the answer: {}", txt::printable(txt::json2str(result))));
    return result;
}

namespace {

// The value of the path element `key` in an address (a list of one-member
// records), or none.
const json* address_value(const json& address, std::string_view key) {
    if (!address.is_array()) return nullptr;
    for (const auto& element : address)
        if (element.is_object())
            if (auto it = element.find(key); it != element.end()) return &*it;
    return nullptr;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

void check_pools(const Options& o, const Pools& pools) {
    const json result = get_data(o, {.operation = "read-resource",
                                     .include_runtime = true,
                                     .recursive = true,
                                     .address = {{"subsystem", "datasources"}, {pools.kind, "*"}, {"statistics", "pool"}}});
    int state = base::STATE_OK;
    std::string msg;
    std::string perfdata;
    for (const auto& entry : result_list(result)) {
        const json* named = address_value(jsonpath::get(entry, "address"), pools.kind);
        const std::string name = named ? txt::json2str(*named) : "";
        if (!o.DATASOURCE.empty() && std::find(o.DATASOURCE.begin(), o.DATASOURCE.end(), name) == o.DATASOURCE.end())
            continue;
        const json& stats = jsonpath::get(entry, "result");
        const auto available = static_cast<long long>(jsonpath::number(stats, "AvailableCount"));
        if (available == 0) {
            msg += fmt::format("Statistics are not enabled for data source {}; ", txt::printable(name));
            continue;
        }
        const double active = jsonpath::number(stats, "ActiveCount");
        const double max_used = jsonpath::number(stats, "MaxUsedCount");
        const double active_pct = base::round1(active / double(available) * 100);
        const double max_used_pct = base::round1(max_used / double(available) * 100);
        const int active_state = base::get_state(active_pct, o.WARN, o.CRIT, "ge");
        const int max_used_state = base::get_state(max_used_pct, o.WARN, o.CRIT, "ge");
        state = base::get_worst(state, base::get_worst(active_state, max_used_state));

        std::string part = fmt::format("{}: ", txt::printable(name));
        part += fmt::format("{}% active used ({}/{}){}, ", base::num2str(active_pct),
                            txt::json2str(jsonpath::get(stats, "ActiveCount")), available,
                            base::state2str(active_state, true, " "));
        part += fmt::format("{}% max used ({}/{}){}, ", base::num2str(max_used_pct),
                            txt::json2str(jsonpath::get(stats, "MaxUsedCount")), available,
                            base::state2str(max_used_state, true, " "));
        const std::string label = fmt::format("{}-{}", pools.label_prefix, name);
        perfdata += base::get_perfdata(label + "-available", available, "", {}, {}, 0, available);
        perfdata += base::get_perfdata(label + "-active", txt::json2str(jsonpath::get(stats, "ActiveCount")), "", {}, {}, 0, available);
        perfdata += base::get_perfdata(label + "-active-pct", active_pct, "%", o.WARN, o.CRIT, 0, 100);
        perfdata += base::get_perfdata(label + "-maxused", txt::json2str(jsonpath::get(stats, "MaxUsedCount")), "", {}, {}, 0, available);
        perfdata += base::get_perfdata(label + "-maxused-pct", max_used_pct, "%", o.WARN, o.CRIT, 0, 100);
        for (const char* statistic : pools.statistics) {
            const auto it = stats.find(statistic);
            if (it == stats.end()) continue;
            const std::string value = txt::json2str(*it);
            perfdata += base::get_perfdata(label + "-" + lower(statistic), value, "", {}, {}, 0);
            if (it->is_number() ? it->get<double>() > 0 : base::to_float(value) > 0)
                part += fmt::format("{}={}, ", statistic, txt::printable(value));
        }
        part.resize(part.size() - 2);
        msg += part + "; ";
    }
    if (msg.empty()) {
        // Datasources asked for by name, none of them on the server: nothing
        // was checked that could be in use.
        if (!o.DATASOURCE.empty()) base::cu(api::not_found("Datasource", o.DATASOURCE));
        base::oao("No datasources found.", base::STATE_OK);
    }
    msg.resize(msg.size() - 2);
    base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

int run_pools(const Pools& pools, const char* description, const char* version, int argc, char** argv) {
    return base::run(
        [&](int c, char** v) {
            check_pools(parse_args(c, v, description, version,
                                   {.thresholds = "active and maximum used connections, in percent",
                                    .warn = "80",
                                    .crit = "90",
                                    .filter = "--datasource",
                                    .filter_help = pools.datasource_help}),
                        pools);
        },
        argc, argv);
}

}  // namespace lib::wildfly
