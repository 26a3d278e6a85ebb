#include "plugins/host-profile/dmidecode.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"

namespace lib::dmidecode {

namespace {

constexpr std::string_view NA = "n/a";
constexpr std::string_view NOT_SPECIFIED = "Not Specified";

// The text up to the next `separator`, taken off the front of `text` with it.
std::string_view next_piece(std::string_view& text, std::string_view separator) {
    const auto end = text.find(separator);
    std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + separator.size());
    return piece;
}

const txt::Regex& handle_line() {
    static const txt::Regex regex =
        txt::compile_regex(R"(^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$)").value;
    return regex;
}

const txt::Regex& field_line() {
    static const txt::Regex regex = txt::compile_regex(R"(^\t(.+):\s+(.+)$)").value;
    return regex;
}

// A count or size as the tool writes it: a whole number, maybe with blanks.
long long whole_number(const Record& record, std::string_view field, std::string_view text) {
    const auto value = base::to_integer<long long>(txt::strip(text));
    if (!value)
        throw std::invalid_argument(fmt::format("DMI field \"{}\" of \"{}\" is no whole number: \"{}\"",
                                                field, record.dminame, text));
    return *value;
}

long long sum_over_processors(const Table& table, std::string_view field) {
    long long sum = 0;
    for (const Record* r : dmiget(table, 4))
        if (auto value = r->get(field)) sum += whole_number(*r, field, *value);
    return sum;
}

std::string first_of(const Table& table, int type, std::string_view field) {
    const auto records = dmiget(table, type);
    if (records.empty()) return std::string(NA);
    return std::string(records.front()->get(field).value_or(NA));
}

std::string erase_all(std::string_view text, std::string_view what) {
    return txt::replace_all(text, what, "");
}

}  // namespace

std::optional<std::string_view> Record::get(std::string_view field) const {
    for (const auto& [key, value] : fields)
        if (key == field) return std::string_view(value);
    return std::nullopt;
}

Table dmidecode_parse(std::string_view text) {
    Table table;
    while (!text.empty()) {
        std::string_view block = next_piece(text, "\n\n");
        std::vector<std::string_view> lines;
        while (!block.empty()) lines.push_back(next_piece(block, "\n"));
        if (lines.size() < 3) continue;
        auto head = handle_line().match(lines[0]);
        if (!head) continue;
        auto type = base::to_integer<int>(head->str(2));
        auto size = base::to_integer<int>(head->str(3));
        if (!type || !size) continue;

        Record record{head->str(1), head->str(2), head->str(3), std::string(lines[1]), *type, *size, {}};
        for (std::size_t i = 2; i < lines.size(); ++i) {
            if (lines[i].starts_with("\t\t")) continue;  // an item of a nested list
            auto field = field_line().match(lines[i]);
            if (!field) continue;
            std::string key = field->str(1);
            std::string value = field->str(2);
            bool replaced = false;
            for (auto& [k, v] : record.fields)
                if (k == key) {
                    v = value;
                    replaced = true;
                }
            if (!replaced) record.fields.emplace_back(std::move(key), std::move(value));
        }

        bool replaced = false;
        for (Record& r : table)
            if (r.handle == record.handle && r.type_text == record.type_text &&
                r.size_text == record.size_text) {
                r = std::move(record);
                replaced = true;
                break;
            }
        if (!replaced) table.push_back(std::move(record));
    }
    return table;
}

std::optional<Table> get_data() {
    auto result = shell::shell_exec({"sudo", "dmidecode"});
    if (!result.ok || result.value.retc > 0) return std::nullopt;
    return dmidecode_parse(result.value.out);
}

std::vector<const Record*> dmiget(const Table& table, int type) {
    std::vector<const Record*> records;
    for (const Record& r : table)
        if (r.dmitype == type) records.push_back(&r);
    return records;
}

std::vector<const Record*> dmiget(const Table& table, std::string_view type) {
    for (std::size_t i = 0; i < TYPE2STR.size(); ++i)
        if (TYPE2STR[i] == type) return dmiget(table, static_cast<int>(i));
    return {};
}

long long cpu_cores(const Table& table) { return sum_over_processors(table, "Core Count"); }

long long cpu_cores_enabled(const Table& table) { return sum_over_processors(table, "Core Enabled"); }

long long cpu_threads(const Table& table) { return sum_over_processors(table, "Thread Count"); }

long long cpu_speed(const Table& table) {
    long long speed = 0;
    for (const Record* r : dmiget(table, 4)) {
        auto value = r->get("Current Speed");
        if (!value || value->find(" MHz") == std::string_view::npos) continue;
        speed = whole_number(*r, "Current Speed", erase_all(*value, " MHz"));
    }
    return speed;
}

std::string cpu_type(const Table& table) {
    std::string type(NA);
    for (const Record* r : dmiget(table, 4)) {
        auto enabled = r->get("Core Enabled");
        if (!enabled || enabled->empty()) continue;
        type = erase_all(erase_all(r->get("Version").value_or(NA), "(R)"), "(TM)");
    }
    return type == NOT_SPECIFIED ? std::string(NA) : type;
}

std::string firmware(const Table& table) { return first_of(table, 0, "Firmware Revision"); }

std::string manufacturer(const Table& table) { return first_of(table, 1, "Manufacturer"); }

std::string model(const Table& table) { return first_of(table, 1, "Product Name"); }

std::string serno(const Table& table) {
    std::string serial = first_of(table, 1, "Serial Number");
    return serial == NOT_SPECIFIED ? std::string(NA) : serial;
}

long long ram(const Table& table) {
    long long bytes = 0;
    for (const Record* r : dmiget(table, 17)) {
        auto size = r->get("Size");
        if (!size) continue;
        long long unit = 0;
        if (size->find(" GB") != std::string_view::npos)
            unit = 1024LL * 1024 * 1024;
        else if (size->find(" MB") != std::string_view::npos)
            unit = 1024LL * 1024;
        else
            continue;
        bytes += whole_number(*r, "Size", erase_all(erase_all(*size, " MB"), " GB")) * unit;
    }
    return bytes;
}

}  // namespace lib::dmidecode
