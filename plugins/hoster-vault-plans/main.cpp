// hoster-vault-plans: the Swiss Backup products of an account at the hosting
// provider: how soon each expires, and its maintenance, lock and busy flags.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/infomaniak.hpp"

namespace {

namespace base = lib::base;
namespace infomaniak = lib::infomaniak;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks the Swiss Backup products of an account at the hosting provider: their expiry (in days) and "
    "their maintenance, lock and busy flags.";

constexpr long long DEFAULT_WARN = 5;  // days
constexpr long long DEFAULT_CRIT = 3;
constexpr const char* DEFAULT_SEVERITY = "warn";

struct Options {
    infomaniak::Options api;
    std::string ACCOUNT_ID;
    std::string SEVERITY = DEFAULT_SEVERITY;
    long long WARN = DEFAULT_WARN;
    long long CRIT = DEFAULT_CRIT;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    infomaniak::add_options(parser, o.api);
    parser.option({"--account-id"}, &o.ACCOUNT_ID, "The account whose Swiss Backup products are read.").required();
    parser.option({"--severity"}, &o.SEVERITY,
                  fmt::format("State for a set flag (maintenance, locked, busy). Default: {}", DEFAULT_SEVERITY))
        .choices({"warn", "crit"});
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("WARN when a product expires in this many days or fewer. Default: {}", DEFAULT_WARN));
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("CRIT when a product expires in this many days or fewer. Default: {}", DEFAULT_CRIT));
    parser.parse(argc, argv);
    return o;
}

bool flag(const ordered_json& record, const char* name) {
    const auto* value = lib::jsonpath::find(record, name);
    return value && !value->is_null() && *value != false && *value != 0;
}

// A number of the answer as perfdata shows it: integers as digits.
base::Value number(const ordered_json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    return value.get<double>();
}

std::string tags_of(const ordered_json& tags) {
    std::string joined;
    for (const auto& tag : tags) joined += (joined.empty() ? "" : ", ") + lib::txt::json2str(lib::jsonpath::get(tag, "name"));
    return joined;
}

void main_(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    const std::string url = infomaniak::products_url(args.ACCOUNT_ID);
    const ordered_json answer =
        args.api.TEST ? base::coe(infomaniak::judge(url, infomaniak::canned_answer(*args.api.TEST)))
                      : base::coe(infomaniak::get_swiss_backup_products(args.ACCOUNT_ID, args.api.TOKEN,
                                                                        args.api.INSECURE, args.api.NO_PROXY,
                                                                        args.api.TIMEOUT));
    const int severity = args.SEVERITY == "crit" ? base::STATE_CRIT : base::STATE_WARN;
    const long long now = lib::time::now();

    int state = base::STATE_OK;
    std::string perfdata;
    base::TableRows rows;
    for (const auto& product : lib::jsonpath::get(answer, "data")) {
        const double left = lib::jsonpath::get(product, "expired_at").get<double>() - static_cast<double>(now);
        const int expiry = base::get_state(left / 86400, args.WARN, args.CRIT, "le");
        state = base::get_worst(state, expiry);
        const std::string id = lib::txt::json2str(lib::jsonpath::get(product, "id"));
        const auto& size = lib::jsonpath::get(product, "size");
        const auto& reserved = lib::jsonpath::get(product, "storage_reserved");
        ordered_json row = {{"id", id},
                            {"customer", lib::jsonpath::get(product, "customer_name")},
                            {"tag", tags_of(lib::jsonpath::get(product, "tags"))},
                            {"size", fmt::format("{} / {}", lib::human::bytes2human(reserved.get<double>()),
                                                 lib::human::bytes2human(size.get<double>()))},
                            {"dev", lib::jsonpath::get(product, "nb_slots")}};
        int flags[3];
        const char* fields[3] = {"has_operation_in_progress", "is_locked", "has_maintenance"};
        const char* columns[3] = {"busy", "locked", "maint"};
        for (int i = 0; i < 3; ++i) {
            const bool set = flag(product, fields[i]);
            flags[i] = set ? 1 : 0;
            const int s = set ? severity : base::STATE_OK;
            state = base::get_worst(state, s);
            row[columns[i]] = fmt::format("{}{}", lib::txt::bool2str(set), base::state2str(s, true, " "));
        }
        row["expires"] = lib::human::seconds2human(left) + base::state2str(expiry, true, " ");
        rows.push_back(std::move(row));
        perfdata += base::get_perfdata(id + "-busy", flags[0], {}, {}, {}, 0) +
                    base::get_perfdata(id + "-locked", flags[1], {}, {}, {}, 0) +
                    base::get_perfdata(id + "-maintenance", flags[2], {}, {}, {}, 0) +
                    base::get_perfdata(id + "-size", number(size), "B", {}, {}, 0) +
                    base::get_perfdata(id + "-storage_reserved", number(reserved), "B", {}, {}, 0);
    }

    std::string msg = state == base::STATE_CRIT   ? "There are critical errors.\n\n"
                      : state == base::STATE_WARN ? "There are warnings.\n\n"
                                                  : "Everything is ok.\n\n";
    if (!rows.empty())
        msg += base::get_table(rows, {"id", "customer", "tag", "size", "dev", "maint", "locked", "busy", "expires"},
                               {"ID", "Customer", "Tag", "Size (alloc/avail)", "Dev", "Maint.", "Locked", "Busy",
                                "Expires in"},
                               true, "tag");
    base::oao(msg, state, perfdata, args.api.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
