// hoster-vault-slots: every device slot of an account's Swiss Backup
// products at the hosting provider: its storage usage and its lock state.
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
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/infomaniak.hpp"

namespace {

namespace base = lib::base;
namespace infomaniak = lib::infomaniak;
using nlohmann::ordered_json;

constexpr const char* VERSION = "2024041501";
constexpr const char* DESCRIPTION =
    "Checks every device slot of the Swiss Backup products of an account at the hosting provider: its "
    "storage usage in percent (a slot holding no data warns) and its lock state.";

// Usage thresholds in percent.
constexpr infomaniak::AccountTexts TEXTS{"slots", "a locked slot", "at or above this slot usage, in percent", 90, 95};

// Walks the listing in two levels, products and then their slots. Each slot adds one table row and
// four metrics and can only worsen the overall state; the output is put together after the loops.
void main_(int argc, char** argv) {
    const auto args = infomaniak::parse_account_args(argc, argv, DESCRIPTION, VERSION, TEXTS);
    const ordered_json listing = base::coe(infomaniak::get_swiss_backup_slots(args, args.ACCOUNT_ID));
    // The state a locked slot gives is worked out once from --severity and applied to each locked
    // slot below.
    const int severity = lib::severity::state(args.SEVERITY);
    // Read once, so that the ages of all slots are measured against the same moment.
    const long long now = lib::time::now();

    int state = base::STATE_OK;
    std::string perfdata;
    base::TableRows rows;
    // Has to come before the empty() test: a JSON null also counts as empty and would be reported
    // as an account without products, and looping over an object would visit its values as if they
    // were products.
    if (!listing.is_array())
        lib::base::cu(fmt::format("The slot listing is no list: {}",
                                  lib::txt::printable(lib::txt::json2str(listing), 80)));
    // An account without products gets a different message from one whose products hold no slots,
    // which is handled after the loops.
    if (listing.empty()) infomaniak::end_none_found("product", args.ACCOUNT_ID);
    for (const auto& product : listing) {
        // Tag and customer belong to the product, so they are read once here and repeated in the
        // row of each of its slots.
        const std::string tag = infomaniak::tag_names(lib::jsonpath::get(product, "product_tags"));
        const auto& customer = lib::jsonpath::get(product, "product_customer_name");
        for (const auto& slot : lib::jsonpath::list(product, "data")) {
            const std::string id = lib::txt::json2str(lib::jsonpath::get(slot, "id"));
            const auto& size = lib::jsonpath::get(slot, "size");
            // The usage is optional, unlike the size: find() gives a pointer that is tested first,
            // and a missing or non-numeric value counts as 0, which leads to the warning for a
            // slot without data.
            const auto* used_value = lib::jsonpath::find(slot, "storage_used");
            const bool used_known = used_value && used_value->is_number();
            const double used = used_known ? used_value->get<double>() : 0;
            const double total = size.get<double>();
            double percent = 0;
            int usage = base::STATE_WARN;  // a slot holding no data warns
            if (used != 0) {
                // A slot of no size that holds data is full.
                percent = total > 0 ? base::round1(used / total * 100) : 100.0;
                // The rounded percentage is judged, so the state agrees with the number shown. For
                // example 966367641 of 1073741824 bytes is just under 90 %, rounds to 90.0 and
                // reaches the warning threshold of 90.
                usage = base::get_state(percent, args.WARN, args.CRIT, "ge");
            }
            // An integer zero is printed as "0%", whereas a computed percentage keeps its decimal,
            // as in "10.0%".
            const base::Value shown = used != 0 ? base::Value(percent) : base::Value(0);
            const bool locked = infomaniak::flag(slot, "locked");
            const int lock = locked ? severity : base::STATE_OK;
            // Usage and lock are judged separately, so the row can mark each in its own column
            // while the worse of the two goes into the overall state.
            state = base::get_worst(state, base::get_worst(usage, lock));

            const auto* checked = lib::jsonpath::find(slot, "usage_last_check");
            const double last = checked && checked->is_number() ? checked->get<double>() : 0;
            const base::Value used_shown = used_known ? base::answer_value(*used_value) : base::Value(0);
            const base::Value size_shown = base::answer_value(size);
            // The keys have to match the column list given to get_table below.
            rows.push_back({{"id", id},
                            {"customer", customer},
                            {"tag", tag},
                            {"user", lib::jsonpath::get(slot, "username")},
                            {"name", lib::jsonpath::get(slot, "customer_name")},
                            {"type", lib::jsonpath::get(slot, "connection_type")},
                            {"locked", fmt::format("{}{}", lib::txt::bool2str(locked), base::state2str(lock, true, " "))},
                            {"checked", lib::human::seconds2human(static_cast<double>(now) - last) + " ago"},
                            {"used", fmt::format("{} / {}", lib::human::bytes2human(used), lib::human::bytes2human(total))},
                            {"percent", fmt::format("{}%{}", shown.text(), base::state2str(usage, true, " "))}});
            // The slot id starts each label to keep the metrics of different slots apart, as in
            // '70-percent'. The size serves as the maximum of both byte metrics.
            perfdata += base::get_perfdata(id + "-locked", locked ? 1 : 0, {}, {}, {}, 0) +
                        base::get_perfdata(id + "-percent", shown, "%", args.WARN, args.CRIT, 0, 100) +
                        base::get_perfdata(id + "-total", size_shown, "B", {}, {}, 0, size_shown) +
                        base::get_perfdata(id + "-usage", used_shown, "B", {}, {}, 0, size_shown);
        }
    }

    if (rows.empty()) infomaniak::end_none_found("slot", args.ACCOUNT_ID);
    std::string msg = std::string(base::state_summary(state)) + "\n\n";
    // The last argument sorts the rows by tag; the metrics stay in the order of the listing.
    if (!rows.empty())
        msg += base::get_table(rows, {"id", "customer", "tag", "user", "name", "type", "locked", "checked", "used", "percent"},
                               {"ID", "Customer", "Tag", "User", "Name", "Type", "Locked", "Usage Upd.", "Used", "Used %"},
                               true, "tag");
    base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
