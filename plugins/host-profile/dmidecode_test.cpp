#include "plugins/host-profile/dmidecode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace lib::dmidecode;

// A two-socket server as dmidecode 3.4 prints it: nested lists, the "Size"
// keys of dmidecode 3.x besides the module size, slots in GB and MB and an
// empty one, and the closing "End Of Table" block.
constexpr const char* TWO_SOCKETS = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.0.0 present.

Handle 0x0000, DMI type 0, 26 bytes
BIOS Information
	Vendor: American Megatrends Inc.
	Version: 3.1
	Release Date: 06/12/2018
	ROM Size: 16 MB
	Characteristics:
		PCI is supported
		BIOS is upgradeable
	BIOS Revision: 5.12
	Firmware Revision: 1.08

Handle 0x0001, DMI type 1, 27 bytes
System Information
	Manufacturer: Supermicro
	Product Name: SYS-6029P-TRT
	Version: 0123456789
	Serial Number: S12345678
	UUID: 00000000-0000-0000-0000-ac1f6b000001
	Wake-up Type: Power Switch
	SKU Number: Default string
	Family: Default string

Handle 0x0400, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU1
	Type: Central Processor
	Manufacturer: Intel(R) Corporation
	Flags:
		FPU (Floating-point unit on-chip)
		VME (Virtual mode extension)
	Version: Intel(R) Xeon(R) Silver 4110 CPU @ 2.10GHz
	Max Speed: 4000 MHz
	Current Speed: 2100 MHz
	Status: Populated, Enabled
	Core Count: 8
	Core Enabled: 8
	Thread Count: 16

Handle 0x0401, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU2
	Manufacturer: Intel(R) Corporation
	Version: Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz
	Current Speed: 2200 MHz
	Core Count: 8
	Core Enabled: 6
	Thread Count: 16

Handle 0x1100, DMI type 17, 84 bytes
Memory Device
	Total Width: 72 bits
	Size: 16 GB
	Locator: DIMM A1
	Non-Volatile Size: None
	Volatile Size: 16 GB
	Cache Size: None
	Logical Size: None

Handle 0x1101, DMI type 17, 84 bytes
Memory Device
	Size: 16384 MB
	Locator: DIMM B1
	Volatile Size: 16 GB

Handle 0x1102, DMI type 17, 84 bytes
Memory Device
	Size: No Module Installed
	Locator: DIMM C1

Handle 0x0036, DMI type 127, 4 bytes
End Of Table
)";

// A virtual machine: no firmware revision, a serial number the hypervisor
// leaves open, one processor that names no model.
constexpr const char* VM = R"(# dmidecode 3.4
SMBIOS 2.8 present.

Handle 0x0000, DMI type 0, 24 bytes
BIOS Information
	Vendor: SeaBIOS
	Version: 1.16.2-debian-1.16.2-1

Handle 0x0100, DMI type 1, 27 bytes
System Information
	Manufacturer: QEMU
	Product Name: Standard PC (i440FX + PIIX, 1996)
	Serial Number: Not Specified

Handle 0x0400, DMI type 4, 42 bytes
Processor Information
	Version: Not Specified
	Current Speed: 2000 MHz
	Core Count: 4
	Core Enabled: 4
	Thread Count: 4

Handle 0x1100, DMI type 17, 40 bytes
Memory Device
	Size: 8 GB
)";

// The second socket is empty: it has no "Core Enabled" and no speed in MHz.
constexpr const char* EMPTY_SOCKET = R"(Handle 0x0400, DMI type 4, 48 bytes
Processor Information
	Version: AMD EPYC 7302 16-Core Processor
	Current Speed: 3000 MHz
	Core Count: 16
	Core Enabled: 16
	Thread Count: 32

Handle 0x0401, DMI type 4, 48 bytes
Processor Information
	Version: Not Specified
	Current Speed: Unknown
	Status: Unpopulated
)";

struct Figures {
    long long cores, cores_enabled, threads, speed;
    std::string type, firmware, manufacturer, model, serno;
    long long ram;
};

Figures figures(const Table& t) {
    return {cpu_cores(t), cpu_cores_enabled(t), cpu_threads(t), cpu_speed(t), cpu_type(t),
            firmware(t),  manufacturer(t),      model(t),       serno(t),     ram(t)};
}

TEST(Dmidecode, FiguresOfTheDumps) {
    const struct {
        const char* name;
        const char* dump;
        Figures want;
    } cases[] = {
        {"two sockets: sums over both, speed and model of the second, only \"Size\" counts",
         TWO_SOCKETS,
         {16, 14, 32, 2200, "Intel Xeon CPU E5-2620 v4 @ 2.10GHz", "1.08", "Supermicro",
          "SYS-6029P-TRT", "S12345678", 34359738368}},
        {"virtual machine: open values read n/a",
         VM,
         {4, 4, 4, 2000, "n/a", "n/a", "QEMU", "Standard PC (i440FX + PIIX, 1996)", "n/a",
          8589934592}},
        {"empty socket left out of speed and model",
         EMPTY_SOCKET,
         {16, 16, 32, 3000, "AMD EPYC 7302 16-Core Processor", "n/a", "n/a", "n/a", "n/a", 0}},
        {"no table at all", "", {0, 0, 0, 0, "n/a", "n/a", "n/a", "n/a", "n/a", 0}},
    };
    for (const auto& c : cases) {
        const Figures got = figures(dmidecode_parse(c.dump));
        EXPECT_EQ(got.cores, c.want.cores) << c.name;
        EXPECT_EQ(got.cores_enabled, c.want.cores_enabled) << c.name;
        EXPECT_EQ(got.threads, c.want.threads) << c.name;
        EXPECT_EQ(got.speed, c.want.speed) << c.name;
        EXPECT_EQ(got.type, c.want.type) << c.name;
        EXPECT_EQ(got.firmware, c.want.firmware) << c.name;
        EXPECT_EQ(got.manufacturer, c.want.manufacturer) << c.name;
        EXPECT_EQ(got.model, c.want.model) << c.name;
        EXPECT_EQ(got.serno, c.want.serno) << c.name;
        EXPECT_EQ(got.ram, c.want.ram) << c.name;
    }
}

TEST(Dmidecode, ParsesRecordsInOrderWithoutNestedLists) {
    const Table t = dmidecode_parse(TWO_SOCKETS);
    ASSERT_EQ(t.size(), 7u);  // the "End Of Table" block has only two lines
    const Record& bios = t[0];
    EXPECT_EQ(bios.handle, "0x0000");
    EXPECT_EQ(bios.dminame, "BIOS Information");
    EXPECT_EQ(bios.dmitype, 0);
    EXPECT_EQ(bios.dmisize, 26);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Vendor", "American Megatrends Inc."}, {"Version", "3.1"},
        {"Release Date", "06/12/2018"},         {"ROM Size", "16 MB"},
        {"BIOS Revision", "5.12"},              {"Firmware Revision", "1.08"}};
    EXPECT_EQ(bios.fields, fields);
    EXPECT_FALSE(t[2].get("Flags"));
    EXPECT_EQ(t[2].get("Max Speed"), "4000 MHz");
}

TEST(Dmidecode, SkipsForeignBlocksAndReplacesARepeatedKeyInPlace) {
    const Table t = dmidecode_parse(
        "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: First\n\n"
        "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n\tManufacturer: Board\n\n"
        "Handle 0x0003, DMI type 3\nChassis Information\n\tManufacturer: no size\n\n"
        "Table at 0x000F0000.\nSome text\nand more\n\n"
        "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: Second\n"
        "\tKey: with: colons\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(manufacturer(t), "Second");
    EXPECT_EQ(t[0].get("Key: with"), "colons");
    EXPECT_EQ(t[1].dminame, "Base Board Information");
}

TEST(Dmidecode, SelectsRecordsByNumberOrName) {
    const Table t = dmidecode_parse(TWO_SOCKETS);
    EXPECT_EQ(dmiget(t, "Processor").size(), 2u);
    EXPECT_EQ(dmiget(t, 17).size(), 3u);
    EXPECT_EQ(dmiget(t, "Memory Device").front()->handle, "0x1100");
    EXPECT_TRUE(dmiget(t, "Processors").empty());
    EXPECT_TRUE(dmiget(t, 38).empty());
}

TEST(Dmidecode, ACountThatIsNoNumberRaisesNamingIt) {
    const Table t = dmidecode_parse(
        "Handle 0x0400, DMI type 4, 48 bytes\nProcessor Information\n\tCore Count: Unknown\n");
    try {
        (void)cpu_cores(t);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "DMI field \"Core Count\" of \"Processor Information\" is no whole number: \"Unknown\"");
    }
}

}  // namespace
