// The host's DMI (SMBIOS) table as the dmidecode tool prints it: the parsed
// records ("Handle" blocks) and the figures an inventory shows of them:
// processor model, cores, threads and speed, installed memory, and maker,
// model, serial number and firmware revision of the system.
//
// The parser is a pure function over the tool's text; get_data() runs the
// tool ("sudo dmidecode", since only root may read the table) and parses
// what it prints. The accessors never fail on a missing record or field:
// they give "n/a" or 0. A count or size that is no whole number raises
// std::invalid_argument naming the field and its text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::dmidecode {

inline constexpr const char* VERSION = "2023112901";

// The short type names of dmidecode's manual, by DMI type number.
inline constexpr std::array<std::string_view, 43> TYPE2STR{
    "BIOS",
    "System",
    "Baseboard",
    "Chassis",
    "Processor",
    "Memory Controller",
    "Memory Module",
    "Cache",
    "Port Connector",
    "System Slots",
    "On Board Devices",
    "OEM Strings",
    "System Configuration Options",
    "BIOS Language",
    "Group Associations",
    "System Event Log",
    "Physical Memory Array",
    "Memory Device",
    "32-bit Memory Error",
    "Memory Array Mapped Address",
    "Memory Device Mapped Address",
    "Built-in Pointing Device",
    "Portable Battery",
    "System Reset",
    "Hardware Security",
    "System Power Controls",
    "Voltage Probe",
    "Cooling Device",
    "Temperature Probe",
    "Electrical Current Probe",
    "Out-of-band Remote Access",
    "Boot Integrity Services",
    "System Boot",
    "64-bit Memory Error",
    "Management Device",
    "Management Device Component",
    "Management Device Threshold Data",
    "Memory Channel",
    "IPMI Device",
    "Power Supply",
    "Additional Information",
    "Onboard Devices Extended Information",
    "Management Controller Host Interface",
};

// One "Handle" block: its key (handle, type and size as the tool writes
// them), its title line, and its "<field>: <value>" lines in output order.
// Nested lists ("Characteristics:", "Flags:") are not kept.
struct Record {
    std::string handle;            // "0x0400"
    std::string type_text;         // "4"
    std::string size_text;         // "48"
    std::string dminame;           // "Processor Information"
    int dmitype = 0;               // 4
    int dmisize = 0;               // 48 (bytes)
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field; none when the record lacks it.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view field) const;
};

// The records in output order; a later block with the same (handle, type,
// size) replaces the earlier one in its place.
using Table = std::vector<Record>;

// Parses the tool's output: blocks separated by blank lines, each starting
// with "Handle <handle>, DMI type <n>, <n> bytes" and its title; blocks of
// fewer than three lines and other text are skipped.
[[nodiscard]] Table dmidecode_parse(std::string_view text);

// Runs "sudo dmidecode" (LC_ALL=C, no shell) and parses its output; none
// when the command cannot be run or returns a code above 0 (sudo refusing
// to run it without a password, say).
[[nodiscard]] std::optional<Table> get_data();

// The records of a type, in table order; by number or by TYPE2STR name (a
// name it lacks gives none).
[[nodiscard]] std::vector<const Record*> dmiget(const Table& table, int type);
[[nodiscard]] std::vector<const Record*> dmiget(const Table& table, std::string_view type);

// Sums of "Core Count", "Core Enabled" and "Thread Count" over the
// processors (a record without the field adds 0).
[[nodiscard]] long long cpu_cores(const Table& table);
[[nodiscard]] long long cpu_cores_enabled(const Table& table);
[[nodiscard]] long long cpu_threads(const Table& table);
// "Current Speed" in MHz of the last processor whose value is given in
// " MHz"; 0 when none is.
[[nodiscard]] long long cpu_speed(const Table& table);
// "Version" of the last processor with a non-empty "Core Enabled", without
// "(R)" and "(TM)"; "n/a" when there is none or it reads "Not Specified".
[[nodiscard]] std::string cpu_type(const Table& table);
// "Firmware Revision" of the first BIOS record.
[[nodiscard]] std::string firmware(const Table& table);
// "Manufacturer", "Product Name" and "Serial Number" of the first System
// record; a serial number "Not Specified" reads "n/a".
[[nodiscard]] std::string manufacturer(const Table& table);
[[nodiscard]] std::string model(const Table& table);
[[nodiscard]] std::string serno(const Table& table);
// Installed memory in bytes: the "Size" of every memory device given in
// " GB" or " MB"; empty slots ("No Module Installed") add nothing.
[[nodiscard]] long long ram(const Table& table);

}  // namespace lib::dmidecode
