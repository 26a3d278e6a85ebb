// nas-drive-health against a NAS stand-in on loopback answering the disk
// data from the fixtures.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/qts.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
namespace qts = harness::qts;

// Runs the plugin against a local server with two routes, one for the disk list and one for the
// system information, and compares the whole output and the exit code. The limits are the same in
// all the tests; what varies is the disk answer. The first test takes it from fixture files, the
// others build the XML in place. The last one sends names in various encodings and expects them to
// come out readable.
constexpr const char* PLUGIN = "nas-drive-health";

// Disks 45/55 °C, solid-state disks 60/70 °C.
const std::string LIMITS = qts::sysinfo(
    {{"HDTempWarnT", "45"}, {"HDTempErrT", "55"}, {"SSDTempWarnT", "60"}, {"SSDTempErrT", "70"}});

// Starts a server of its own for each call. The header names no charset, so the encoding of a
// fixture is left to the file itself.
qts::Nas nas(const std::string& disks) {
    return qts::Nas({qts::route(qts::DISKS, {{"body_file", harness::fixture(PLUGIN, disks)},
                                             {"headers", {{"Content-Type", "text/xml"}}}}),
                     qts::route(qts::SYSINFO, qts::xml_answer(LIMITS))});
}

TEST(NasDriveHealth, DisksAgainstTheirLimitsAndHealth) {
    // The servers have to live until the loop below has run, since the arguments stored in the
    // cases lead the plugin to them.
    const qts::Nas one = nas("one-disk.xml"), several = nas("disks.xml"), none = nas("no-disks.xml");
    // The exit code is that of the worst disk. In "several" the SSD at 65 °C is over its own 60
    // but under 70, hence a warning; by the limits of the other disks, 45/55, it would be
    // critical. The last line shows what the plugin prints for a disk with neither alias nor
    // temperature: the fallback name and 0 °C.
    const Case cases[] = {
        {"one disk at its warning limit", one.args(),
         "Checked 1 disk. There are warnings.\n"
         "* Disk 1 (WDC WD40EFRX-68N32N0, SerNo WD-WCC7K1234567, Temp 45°C (Thresholds: 45/55°C)[WARNING]"
         "|'Disk_1_WDC_WD40EFRX-68N32N0_WD-WCC7K1234567_temperature'=45;45;55;0;\n",
         1},
        // The empty slot is passed over; the SSD is judged by its own limits;
        // the disk at its error limit stays CRIT though its health says Warning.
        {"several", several.args(),
         "Checked 4 disks. There are critical errors.\n"
         "* Disk 1 (WDC WD40EFRX, SerNo WD-A1, Temp 40°C (Thresholds: 45/55°C)\n"
         "* SSD 1 (Samsung SSD 860, SerNo S3Z9NB0K, Temp 65°C (Thresholds: 60/70°C)[WARNING] \n"
         "* Disk 4 (ST4000VN008, SerNo ZA-99, Temp 55°C (Thresholds: 45/55°C)[CRITICAL] \n"
         "* Unknown Alias (Old Disk, SerNo X 5, Temp 0°C (Thresholds: 45/55°C)"
         "|'Disk_1_WDC_WD40EFRX_WD-A1_temperature'=40;45;55;0; "
         "'SSD_1_Samsung_SSD_860_S3Z9NB0K_temperature'=65;60;70;0; "
         "'Disk_4_ST4000VN008_ZA-99_temperature'=55;45;55;0; "
         "'Unknown_Alias_Old_Disk_X_5_temperature'=0;45;55;0;\n",
         2},
        {"only an empty slot", none.args(), "Did not find any disk.\n", 3},
        {"none, always ok", none.args({"--always-ok"}), "Did not find any disk.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// At 30 °C the disk lies well under its 45 °C limit, so the warning can only come from the health
// text.
TEST(NasDriveHealth, AnUnhealthyDiskIsAtLeastAWarning) {
    qts::Nas bad({qts::route(qts::DISKS, qts::xml_answer(qts::doc(
                                             "<Disk_Info><entry><Serial>S1</Serial><Disk_Alias>D</Disk_Alias>"
                                             "<Model>M</Model><Temperature><oC>30</oC></Temperature>"
                                             "<hd_is_ssd>0</hd_is_ssd><Health>Error</Health></entry></Disk_Info>"))),
                  qts::route(qts::SYSINFO, qts::xml_answer(LIMITS))});
    harness::check_case(PLUGIN, {"health error", bad.args(),
                                 "Checked 1 disk. There are warnings.\n"
                                 "* D (M, SerNo S1, Temp 30°C (Thresholds: 45/55°C)[WARNING]"
                                 "|'D_M_S1_temperature'=30;45;55;0;\n",
                                 1});
}

// A disk list is read in the charset its answer carries: a byte order mark
// first, then the charset of its Content-Type (UTF-8 too), then its
// declaration. A byte not valid in the charset it is read in shows as
// U+FFFD, in the message and the label alike.
TEST(NasDriveHealth, NamesAreReadInTheCharsetTheirAnswerCarries) {
    // Builds the document in the encoding of this source, UTF-8. The "charset" entry of an answer
    // sets the bytes it is sent in, independently of what the declaration and the header claim,
    // which lets the cases make them disagree.
    const auto disks = [](const char* encoding, const std::string& alias) {
        // Looks at the first character, so an empty encoding gives a document without a
        // declaration.
        const std::string declaration =
            *encoding ? fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>\n", encoding) : std::string();
        return declaration + "<QDocRoot version=\"1.0\"><authPassed>1</authPassed><Disk_Info><entry>"
                             "<Serial>S1</Serial><Disk_Alias>" + alias + "</Disk_Alias><Model>M</Model>"
                             "<Temperature><oC>30</oC></Temperature><hd_is_ssd>0</hd_is_ssd><Health>OK</Health>"
                             "</entry></Disk_Info></QDocRoot>";
    };
    // The alias is expected twice, with its blanks in the message and with underscores in the
    // label, so both forms are passed in.
    const auto line = [](const std::string& alias, const std::string& label) {
        return "Checked 1 disk. All are healthy.\n* " + alias + " (M, SerNo S1, Temp 30°C (Thresholds: 45/55°C)|'" +
               label + "_M_S1_temperature'=30;45;55;0;\n";
    };
    // Shared by the cases that send "Baie é": however the name is encoded, the output must be the
    // same.
    const std::string baie = line("Baie é", "Baie_é");
    // Each case would fail if the wrong source of the charset won. The first body stays UTF-8, so
    // following its declaration would turn "é" into two characters. The windows-1252 name has a
    // "€", which ISO-8859-1 lacks. The ISO-2022 encodings use only 7-bit bytes and would pass as
    // odd ASCII if their name were ignored. The last body goes as hex because nlohmann::json
    // refuses to serialise a string that is not valid UTF-8.
    const struct {
        const char* name;
        nlohmann::ordered_json answer;
        std::string out;
    } cases[] = {
        {"UTF-8 named over a Latin-1 declaration",
         {{"body", disks("ISO-8859-1", "Baie é")}, {"headers", {{"Content-Type", "text/xml; charset=UTF-8"}}}}, baie},
        {"Latin-1 named, no declaration",
         {{"body", disks("", "Baie é")}, {"charset", "ISO-8859-1"},
          {"headers", {{"Content-Type", "text/xml; charset=ISO-8859-1"}}}},
         baie},
        {"Latin-1 named and declared",
         {{"body", disks("ISO-8859-1", "Baie é")}, {"charset", "ISO-8859-1"},
          {"headers", {{"Content-Type", "text/xml; charset=ISO-8859-1"}}}},
         baie},
        {"Latin-1 declared only",
         {{"body", disks("ISO-8859-1", "Baie é")}, {"charset", "ISO-8859-1"}, {"headers", {{"Content-Type", "text/xml"}}}},
         baie},
        {"a UTF-16 mark over a Latin-1 name",
         {{"body", disks("UTF-16", "Baie é")}, {"charset", "UTF-16"},
          {"headers", {{"Content-Type", "text/xml; charset=ISO-8859-1"}}}},
         baie},
        {"windows-1252 declared only",
         {{"body", disks("windows-1252", "Baie € é")}, {"charset", "WINDOWS-1252"},
          {"headers", {{"Content-Type", "text/xml"}}}},
         line("Baie € é", "Baie_€_é")},
        {"ISO-2022-JP named",
         {{"body", disks("", "ディスク 1")}, {"charset", "ISO-2022-JP"},
          {"headers", {{"Content-Type", "text/xml; charset=ISO-2022-JP"}}}},
         line("ディスク 1", "ディスク_1")},
        {"ISO-2022-KR named",
         {{"body", disks("", "디스크 1")}, {"charset", "ISO-2022-KR"},
          {"headers", {{"Content-Type", "text/xml; charset=iso-2022-kr"}}}},
         line("디스크 1", "디스크_1")},
        {"UTF-16 named, little-endian without a mark",
         {{"body", disks("", "Baie é")}, {"charset", "UTF-16LE"}, {"headers", {{"Content-Type", "text/xml; charset=utf-16"}}}},
         baie},
        {"Latin-1 bytes named UTF-8",
         {{"body_hex", harness::hex(disks("", "Baie \xE9"))}, {"headers", {{"Content-Type", "text/xml; charset=utf-8"}}}},
         line("Baie \uFFFD", "Baie_\uFFFD")},
    };
    // A fresh server per case, as the routes are fixed when it is built. The code is 0 throughout,
    // since 30 °C and a health of OK leave only the name to be tested.
    for (const auto& c : cases) {
        const qts::Nas served({qts::route(qts::DISKS, c.answer), qts::route(qts::SYSINFO, qts::xml_answer(LIMITS))});
        harness::check_case(PLUGIN, {c.name, served.args(), c.out, 0});
    }
}

}  // namespace
