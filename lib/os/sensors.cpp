/*
 * Collects fan speeds, temperatures and the battery state from the sysfs class directories below
 * the Source's root. fans() and temperatures() share one template that walks the hwmon devices,
 * finds the numbered inputs and calls back for each; battery() picks one power supply and derives
 * its charge and time left. An unreadable or malformed value file turns into an absent value
 * rather than an error. An absent outer result means the class directory itself could not be
 * listed, as opposed to a machine without such sensors.
 */
#include "lib/os/sensors.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace lib::sensors {

namespace {

constexpr std::string_view CLASSES = "/sys/class";

// The names in a directory under the source's root (no "." or ".."), or
// none when it cannot be listed.
std::optional<std::vector<std::string>> list(const procfs::Source& source, const std::string& dir) {
    DIR* d = ::opendir((source.root() + dir).c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// A sysfs attribute without its trailing line break; none when unreadable.
std::optional<std::string> attribute(procfs::Source& source, const std::string& path) {
    std::string_view text;
    if (source.try_read(path, &text, procfs::Pieces::One) != 0) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // Copied, because the next read through the Source overwrites the buffer the view points into.
    return std::string(text);
}

std::optional<std::int64_t> integer(procfs::Source& source, const std::string& path) {
    auto text = attribute(source, path);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be one number: "42" and "-5" pass, "42 rpm" and an empty file give none.
    if (ec != std::errc{} || ptr != end || text->empty()) return std::nullopt;
    return value;
}

// The number of "<prefix><n>..." names, such as "hwmon3" or "temp12_input"
// for "temp" and "_input"; none for other names.
std::optional<unsigned> number_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The size test leaves at least one character for the number: "temp_input" has exactly the 4 +
    // 6 characters of prefix and suffix and is refused.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc{} || ptr != name.data() + name.size()) return std::nullopt;
    return n;
}

// The entries of one kind of every chip: `read(folder, n)` gives the entry
// numbered n of the folder (the "<kind><n>_input" file lies there) or none.
template <class Entry, class Read>
std::optional<std::vector<Chip<Entry>>> chips(procfs::Source& source, std::string_view kind, Read read) {
    if (!list(source, std::string(CLASSES))) return std::nullopt;
    const std::string hwmon = std::string(CLASSES) + "/hwmon";
    std::vector<Chip<Entry>> found;
    auto devices = list(source, hwmon);
    if (!devices) return found;
    // Keyed by number, so that hwmon10 comes after hwmon2, which sorting by name would reverse.
    std::map<unsigned, std::string> ordered;
    for (const auto& d : *devices)
        if (auto n = number_in(d, "hwmon", "")) ordered.emplace(*n, d);
    for (const auto& [_, device] : ordered) {
        const std::string dir = hwmon + "/" + device;
        std::vector<Entry> entries;
        // The inputs may lie in the device's own directory or in its "device" subdirectory; a
        // folder that cannot be listed counts as empty.
        for (const std::string& folder : {dir, dir + "/device"}) {
            std::map<unsigned, bool> numbers;
            for (const auto& f : list(source, folder).value_or(std::vector<std::string>{}))
                if (auto n = number_in(f, kind, "_input")) numbers.emplace(*n, true);
            for (const auto& [n, _] : numbers)
                if (auto e = read(folder + "/" + std::string(kind) + std::to_string(n) + "_")) entries.push_back(*e);
        }
        if (entries.empty()) continue;
        auto name = attribute(source, dir + "/name");
        if (!name) name = attribute(source, dir + "/device/name");
        if (!name) name = device;
        // Devices that share a name become one chip: two called "coretemp" with 4 entries each
        // give one with 8.
        auto same = std::find_if(found.begin(), found.end(), [&](const auto& c) { return c.name == *name; });
        if (same == found.end())
            found.push_back({*name, std::move(entries)});
        else
            same->entries.insert(same->entries.end(), entries.begin(), entries.end());
    }
    return found;
}

}  // namespace

std::optional<std::vector<Chip<Fan>>> fans(procfs::Source& source) {
    return chips<Fan>(source, "fan", [&](const std::string& base) -> std::optional<Fan> {
        const auto rpm = integer(source, base + "input");
        // The speed is required, while a missing label just becomes empty text.
        if (!rpm) return std::nullopt;
        return Fan{attribute(source, base + "label").value_or(""), *rpm};
    });
}

std::optional<std::vector<Chip<Temperature>>> temperatures(procfs::Source& source) {
    return chips<Temperature>(source, "temp", [&](const std::string& base) -> std::optional<Temperature> {
        const auto degrees = [&](const char* what) -> std::optional<double> {
            const auto v = integer(source, base + what);
            if (!v) return std::nullopt;
            // The attribute is in thousandths of a degree: 45500 gives 45.5.
            return static_cast<double>(*v) / 1000;
        };
        const auto current = degrees("input");
        if (!current) return std::nullopt;
        return Temperature{attribute(source, base + "label").value_or(""), *current, degrees("max"),
                           degrees("crit")};
    });
}

std::optional<std::optional<Battery>> battery(procfs::Source& source) {
    if (!list(source, std::string(CLASSES))) return std::nullopt;
    const std::string supplies = std::string(CLASSES) + "/power_supply";
    auto names = list(source, supplies).value_or(std::vector<std::string>{});
    // The first suitable battery is kept, so sorting makes the choice the same on each run: BAT0
    // before BAT1.
    std::sort(names.begin(), names.end());
    std::optional<std::string> cell;
    std::string cell_name;
    bool mains_online = false;
    for (const auto& name : names) {
        const std::string dir = supplies + "/" + name;
        const auto type = attribute(source, dir + "/type").value_or("");
        if (type == "Battery") {
            // Skips further batteries, those belonging to a peripheral, and empty slots. A missing
            // "present" file gives none, which is not equal to 0, so that battery is kept.
            if (cell || attribute(source, dir + "/scope") == "Device" || integer(source, dir + "/present") == 0)
                continue;
            cell = dir;
            cell_name = name;
        } else if ((type == "Mains" || type == "USB") && integer(source, dir + "/online") == 1) {
            mains_online = true;
        }
    }
    if (!cell) return std::optional<Battery>{};
    const auto value = [&](const char* what) { return integer(source, *cell + "/" + what); };

    // The charge comes from the energy pair, else from the charge pair, else from the capacity
    // figure. A pair whose full value is 0 is passed over, which also avoids dividing by zero.
    const auto energy_now = value("energy_now"), energy_full = value("energy_full");
    const auto charge_now = value("charge_now"), charge_full = value("charge_full");
    Battery b{.name = cell_name};
    if (energy_now && energy_full && *energy_full > 0)
        b.percent = 100.0 * static_cast<double>(*energy_now) / static_cast<double>(*energy_full);
    else if (charge_now && charge_full && *charge_full > 0)
        b.percent = 100.0 * static_cast<double>(*charge_now) / static_cast<double>(*charge_full);
    else if (const auto capacity = value("capacity"))
        b.percent = static_cast<double>(*capacity);
    // A reading above the full value, say 51 of 50, would give 102 percent.
    if (b.percent) b.percent = std::clamp(*b.percent, 0.0, 100.0);

    // A known status decides; for others, such as "Unknown" or an unreadable file, an online mains
    // or USB supply counts as plugged in.
    const auto status = attribute(source, *cell + "/status").value_or("");
    if (status == "Charging" || status == "Full" || status == "Not charging")
        b.plugged = true;
    else if (status == "Discharging")
        b.plugged = false;
    else
        b.plugged = mains_online;
    if (!b.plugged) {
        // Stored amount over drain gives hours, times 3600 seconds: 30000000 / 10000000 is 3
        // hours, or 10800. Multiplying first keeps the fraction of an hour that integer division
        // would drop.
        const auto power_now = value("power_now"), current_now = value("current_now");
        if (energy_now && power_now && *power_now > 0)
            b.seconds_left = *energy_now * 3600 / *power_now;
        else if (charge_now && current_now && *current_now > 0)
            b.seconds_left = *charge_now * 3600 / *current_now;
    }
    return b;
}

// Chip "Core Temp" and label "Fan 1" give "core_temp_fan_1". Just ASCII capitals are lowered and
// blanks replaced; other bytes pass unchanged.
std::string perfdata_label(std::string_view chip, std::string_view label) {
    std::string text;
    text.reserve(chip.size() + 1 + label.size());
    for (const std::string_view part : {chip, std::string_view("_"), label})
        for (const char c : part)
            text += c == ' ' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

}  // namespace lib::sensors
