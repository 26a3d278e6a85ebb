// The host's hardware sensors from sysfs under the Source's root: the
// battery (/sys/class/power_supply), and the fans and temperatures of the
// hardware monitoring chips (/sys/class/hwmon). Each reading is none when
// the host offers no such class at all (no /sys/class to read), and empty
// when it offers the class and nothing is in it. A sensor file that cannot
// be read or holds no number leaves its entry out; nothing is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/os/procfs.hpp"

namespace lib::sensors {

struct Battery {
    std::string name;  // its folder under power_supply ("BAT0")
    // The charge left; none when the battery tells none of the files it
    // comes from.
    std::optional<double> percent;
    bool plugged = false;
    // Seconds until empty; none when plugged in or when the battery does not
    // tell its rate of discharge.
    std::optional<std::int64_t> seconds_left;
};

struct Fan {
    std::string label;  // may be empty
    std::int64_t rpm = 0;
};

struct Temperature {
    std::string label;  // may be empty
    double current = 0;  // degrees Celsius
    std::optional<double> high;
    std::optional<double> critical;
};

template <class Entry>
struct Chip {
    std::string name;
    std::vector<Entry> entries;
};

// The first battery (by its name under power_supply) that is present and
// powers the system (a "Battery" supply whose scope is not "Device", as the
// batteries of a mouse are). The charge comes from energy_now/energy_full,
// charge_now/charge_full or capacity, the first pair there is; plugged from
// the battery's status ("Charging", "Full", "Not charging" against
// "Discharging"), else from a "Mains" or "USB" supply that is online.
// Outer none: no /sys/class; inner none: no battery.
[[nodiscard]] std::optional<std::optional<Battery>> battery(procfs::Source& source);

// The chips in the order of their hwmon numbers, chips of one name merged
// into the first; entries in the order of their numbers (temp1, temp2, ...),
// also where the chip keeps them in its device folder. Values are
// millidegrees in the files (turned into degrees) and RPM.
[[nodiscard]] std::optional<std::vector<Chip<Fan>>> fans(procfs::Source& source);
[[nodiscard]] std::optional<std::vector<Chip<Temperature>>> temperatures(procfs::Source& source);

// The performance-data label of a sensor: "<chip>_<label>" lower-cased with
// blanks turned into "_" ("coretemp_package_id_0"; "acpitz_" for an entry
// without a label).
[[nodiscard]] std::string perfdata_label(std::string_view chip, std::string_view label);

}  // namespace lib::sensors
