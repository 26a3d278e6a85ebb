// nms-sensors against the LibreNMS database that the fixture's server holds
// (testing/mariadb-seed/librenms.sql): core-sw.example is in two device
// groups, fw1.example has a failed state sensor, o'brien-srv.example a quote
// in its host name, printer1.example no sensors, disabled.example
// notifications off.
#include <gtest/gtest.h>

#include "testing/librenms.hpp"

namespace {

// Compares the whole output and the exit code of each run. Without a filter five sensors are
// expected: two of core-sw.example, two of fw1.example and one of o'brien-srv.example. The two
// groups of core-sw.example must not double its rows, and neither printer1.example nor
// disabled.example may show up. The order checks the sort by host and then class, which puts PSU 1
// (state) before Chassis Temp (temperature). The SysName of fw1.example is its description, the
// fallback for a device without a name.
TEST(NmsSensors, ReadsTheAlertingSensorsOfTheFilteredDevices) {
    // Each entry holds a label, the arguments, the expected output and the exit code. One CRITICAL
    // sensor makes the code 2, unless --always-ok turns it into 0 while the table still says
    // [CRITICAL]. A repeated option widens the selection: server plus firewall gives 1 + 2 = 3
    // sensors. Naming printer1.example next to o'brien-srv.example adds nothing, as it has no
    // sensors. A group that matches no device is no error: 0 sensors, no table, code 0. Column
    // widths follow the longest cell shown, so they differ from case to case.
    const harness::Case cases[] = {
        {"all", {},
         "Checked 5 sensors. There is 1 alert.\n"
         "\n"
         "Hostname            ! SysName           ! Type     ! Location      ! Sensor       ! Class       ! Changed ! Val (Range)        ! State      \n"
         "--------------------+-------------------+----------+---------------+--------------+-------------+---------+--------------------+------------\n"
         "core-sw.example     ! core-sw           ! network  ! DC1 Rack 4    ! PSU 1        ! state       ! 1M 2W   ! on                 ! [OK]       \n"
         "core-sw.example     ! core-sw           ! network  ! DC1 Rack 4    ! Chassis Temp ! temperature ! 1Y 1M   ! 23.5 (10.0..100.0) ! [OK]       \n"
         "fw1.example         ! Edge Firewall 7.2 ! firewall ! Branch Office ! CPU Load     ! load        ! None    ! 42.0               ! [OK]       \n"
         "fw1.example         ! Edge Firewall 7.2 ! firewall ! Branch Office ! HA Status    ! state       ! 1Y 1M   ! failed             ! [CRITICAL] \n"
         "o'brien-srv.example ! obrien            ! server   ! None          ! 12V Rail     ! voltage     ! 1M 2W   ! 12.1               ! [OK]|'sensor_count'=5;;;0; 'alert_count'=1;;;0;\n",
         2},
        {"--device-group Core%", {"--device-group", "Core%"},
         "Checked 2 sensors.\n"
         "\n"
         "Hostname        ! SysName ! Type    ! Location   ! Sensor       ! Class       ! Changed ! Val (Range)        ! State \n"
         "----------------+---------+---------+------------+--------------+-------------+---------+--------------------+-------\n"
         "core-sw.example ! core-sw ! network ! DC1 Rack 4 ! PSU 1        ! state       ! 1M 2W   ! on                 ! [OK]  \n"
         "core-sw.example ! core-sw ! network ! DC1 Rack 4 ! Chassis Temp ! temperature ! 1Y 1M   ! 23.5 (10.0..100.0) ! [OK]|'sensor_count'=2;;;0; 'alert_count'=0;;;0;\n",
         0},
        {"--device-type server --device-type firewall", {"--device-type", "server", "--device-type", "firewall"},
         "Checked 3 sensors. There is 1 alert.\n"
         "\n"
         "Hostname            ! SysName           ! Type     ! Location      ! Sensor    ! Class   ! Changed ! Val (Range) ! State      \n"
         "--------------------+-------------------+----------+---------------+-----------+---------+---------+-------------+------------\n"
         "fw1.example         ! Edge Firewall 7.2 ! firewall ! Branch Office ! CPU Load  ! load    ! None    ! 42.0        ! [OK]       \n"
         "fw1.example         ! Edge Firewall 7.2 ! firewall ! Branch Office ! HA Status ! state   ! 1Y 1M   ! failed      ! [CRITICAL] \n"
         "o'brien-srv.example ! obrien            ! server   ! None          ! 12V Rail  ! voltage ! 1M 2W   ! 12.1        ! [OK]|'sensor_count'=3;;;0; 'alert_count'=1;;;0;\n",
         2},
        {"--device-hostname o'brien-srv.example --device-hostname printer1.example", {"--device-hostname", "o'brien-srv.example", "--device-hostname", "printer1.example"},
         "Checked 1 sensor.\n"
         "\n"
         "Hostname            ! SysName ! Type   ! Location ! Sensor   ! Class   ! Changed ! Val (Range) ! State \n"
         "--------------------+---------+--------+----------+----------+---------+---------+-------------+-------\n"
         "o'brien-srv.example ! obrien  ! server ! None     ! 12V Rail ! voltage ! 1M 2W   ! 12.1        ! [OK]|'sensor_count'=1;;;0; 'alert_count'=0;;;0;\n",
         0},
        {"--device-group nomatch", {"--device-group", "nomatch"},
         "Checked 0 sensors.|'sensor_count'=0;;;0; 'alert_count'=0;;;0;\n",
         0},
        {"--device-group Edge --always-ok", {"--device-group", "Edge", "--always-ok"},
         "Checked 2 sensors. There is 1 alert.\n"
         "\n"
         "Hostname    ! SysName           ! Type     ! Location      ! Sensor    ! Class ! Changed ! Val (Range) ! State      \n"
         "------------+-------------------+----------+---------------+-----------+-------+---------+-------------+------------\n"
         "fw1.example ! Edge Firewall 7.2 ! firewall ! Branch Office ! CPU Load  ! load  ! None    ! 42.0        ! [OK]       \n"
         "fw1.example ! Edge Firewall 7.2 ! firewall ! Branch Office ! HA Status ! state ! 1Y 1M   ! failed      ! [CRITICAL] (always ok)|'sensor_count'=2;;;0; 'alert_count'=1;;;0;\n",
         0},
    };
    // The cases only read the database, so they share the one that the fixture's server holds and
    // don't depend on their order.
    for (const auto& c : cases) harness::check_case(harness::librenms::run("nms-sensors", c.args), c);
}

// An account that may not read the tables gets the server's refusal.
TEST(NmsSensors, AccountWithoutSelectEndsUnknown) {
    // The text is the opening of STATEMENT in main.cpp, so a change to the first selected columns
    // has to be made here as well.
    harness::librenms::expect_refused("nms-sensors", "SELECT d.hostname, d.sysName, ");
}

}  // namespace
