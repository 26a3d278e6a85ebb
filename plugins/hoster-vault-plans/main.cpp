// hoster-vault-plans: the Swiss Backup products of an account at the hosting
// provider: how soon each expires, and its maintenance, lock and busy flags.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/severity.hpp"
#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/answer_value.hpp"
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

// Expiry thresholds in days.
constexpr infomaniak::AccountTexts TEXTS{"products", "a set flag (maintenance, locked, busy)",
                                         "when a product expires in this many days or fewer", 5, 3};

// The flags of a product: its field, its table column and its label.
struct Flag {
    // The field is read from the product, the column has to equal a key in the get_table call
    // below, and the label ends up in the perfdata name. For has_maintenance those last two
    // differ: "maint" and "maintenance".
    const char* field;
    const char* column;
    const char* label;
};
// This order decides the order of the perfdata only; the table columns follow the list given to
// get_table.
constexpr Flag FLAGS[] = {{"has_operation_in_progress", "busy", "busy"},
                          {"is_locked", "locked", "locked"},
                          {"has_maintenance", "maint", "maintenance"}};

// Each product adds one table row and five perfdata values, and can only worsen the overall state,
// which starts at OK.
void main_(int argc, char** argv) {
    const auto args = infomaniak::parse_account_args(argc, argv, DESCRIPTION, VERSION, TEXTS);
    const ordered_json answer = base::coe(infomaniak::get_swiss_backup_products(args, args.ACCOUNT_ID));
    // The state that a set flag contributes, chosen by the user; it has no influence on the expiry
    // check.
    const int severity = lib::severity::state(args.SEVERITY);
    const long long now = lib::time::now();

    int state = base::STATE_OK;
    std::string perfdata;
    base::TableRows rows;
    const auto& products = lib::jsonpath::list(answer, "data");
    if (products.empty()) infomaniak::end_none_found("product", args.ACCOUNT_ID);
    for (const auto& product : products) {
        // Seconds until expiry, negative once the product has expired.
        const double left = lib::jsonpath::get(product, "expired_at").get<double>() - static_cast<double>(now);
        // Compared in days with the fraction kept, and "le" makes the limits inclusive. With the
        // thresholds 5 and 3, 432000 seconds left are exactly 5 days and warn, 5.5 days are still
        // OK, and 3 days or fewer, including negative values, are critical.
        const int expiry = base::get_state(left / 86400, args.WARN, args.CRIT, "le");
        state = base::get_worst(state, expiry);
        const std::string id = lib::txt::json2str(lib::jsonpath::get(product, "id"));
        const auto& size = lib::jsonpath::get(product, "size");
        const auto& reserved = lib::jsonpath::get(product, "storage_reserved");
        // Keys have to match the column names passed to get_table. The reserved storage comes
        // before the size, as the heading "Size (alloc/avail)" says.
        ordered_json row = {{"id", id},
                            {"customer", lib::jsonpath::get(product, "customer_name")},
                            {"tag", infomaniak::tag_names(lib::jsonpath::get(product, "tags"))},
                            {"size", fmt::format("{} / {}", lib::human::bytes2human(reserved.get<double>()),
                                                 lib::human::bytes2human(size.get<double>()))},
                            {"dev", lib::jsonpath::get(product, "nb_slots")}};
        for (const Flag& f : FLAGS) {
            const bool set = infomaniak::flag(product, f.field);
            // An unset flag counts as OK whatever severity was chosen, so it cannot worsen the
            // state.
            const int s = set ? severity : base::STATE_OK;
            state = base::get_worst(state, s);
            row[f.column] = fmt::format("{}{}", lib::txt::bool2str(set), base::state2str(s, true, " "));
            // The product id leads the name, which keeps the series of several products apart: id
            // 12 gives "12-busy", "12-locked" and "12-maintenance". An unset flag is still
            // written, as 0, so the set of series stays the same between runs.
            perfdata += base::get_perfdata(id + "-" + f.label, set ? 1 : 0, {}, {}, {}, 0);
        }
        // The expiry's own state is shown here, not the overall one, so a reader can tell whether
        // the date or a flag caused the alert.
        row["expires"] = lib::human::seconds2human(left) + base::state2str(expiry, true, " ");
        rows.push_back(std::move(row));
        // Perfdata carries the byte values as the API gave them, while the table shows the
        // rounded, readable form.
        perfdata += base::get_perfdata(id + "-size", base::answer_value(size), "B", {}, {}, 0) +
                    base::get_perfdata(id + "-storage_reserved", base::answer_value(reserved), "B", {}, {}, 0);
    }

    std::string msg = std::string(base::state_summary(state)) + "\n\n";
    if (!rows.empty())
        msg += base::get_table(rows, {"id", "customer", "tag", "size", "dev", "maint", "locked", "busy", "expires"},
                               {"ID", "Customer", "Tag", "Size (alloc/avail)", "Dev", "Maint.", "Locked", "Busy",
                                "Expires in"},
                               true, "tag");
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
