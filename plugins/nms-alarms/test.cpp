// nms-alarms against the LibreNMS database that the fixture's server holds
// (testing/mariadb-seed/librenms.sql): core-sw.example is in two device
// groups and has two active alerts, fw1.example only an acknowledged one,
// disabled.example notifications off.
#include <gtest/gtest.h>

#include "testing/librenms.hpp"

namespace {

// The table is compared as a whole, so column widths, row order and the None shown for null fields
// are all part of the expectation. disabled.example appears in no case because the statement keeps
// only devices with disable_notify = 0.
TEST(NmsAlarms, ListsEveryDeviceWithItsActiveAlerts) {
    // Each case gives a label, the arguments, the full output and the exit code. In the first, the
    // two alerts of core-sw.example make two CRITICAL rows, so alert_count is 2 and the worst
    // state gives exit code 2; with --severity warn the same rows give 1. The acknowledged alert
    // of fw1.example does not pass the join on state 1, so its row has no alert name and is OK.
    // The last case shows that different filters must all match while a repeated one lists
    // alternatives: both host names are asked for, but only printer1.example is also of type
    // printer.
    const harness::Case cases[] = {
        {"all", {},
         "Checked 5 devices. There are 2 alerts.\n"
         "\n"
         "Hostname            ! SysName           ! Hardware ! Type     ! OS        ! Location      ! Uptime ! Alert     ! State      \n"
         "--------------------+-------------------+----------+----------+-----------+---------------+--------+-----------+------------\n"
         "core-sw.example     ! core-sw           ! SW-4800  ! network  ! switchos  ! DC1 Rack 4    ! 1D 1h  ! Port down ! [CRITICAL] \n"
         "core-sw.example     ! core-sw           ! SW-4800  ! network  ! switchos  ! DC1 Rack 4    ! 1D 1h  ! High CPU  ! [CRITICAL] \n"
         "fw1.example         ! Edge Firewall 7.2 ! FW-100   ! firewall ! fwos      ! Branch Office ! 1M 4D  ! None      ! [OK]       \n"
         "o'brien-srv.example ! obrien            ! None     ! server   ! linux     ! None          ! None   ! None      ! [OK]       \n"
         "printer1.example    ! printer1          ! PR-9     ! printer  ! printeros ! Branch Office ! 0      ! None      ! [OK]|'device_count'=5;;;0; 'alert_count'=2;;;0;\n",
         2},
        {"--device-group Core% --severity warn", {"--device-group", "Core%", "--severity", "warn"},
         "Checked 2 devices. There are 2 alerts.\n"
         "\n"
         "Hostname        ! SysName ! Hardware ! Type    ! OS       ! Location   ! Uptime ! Alert     ! State     \n"
         "----------------+---------+----------+---------+----------+------------+--------+-----------+-----------\n"
         "core-sw.example ! core-sw ! SW-4800  ! network ! switchos ! DC1 Rack 4 ! 1D 1h  ! Port down ! [WARNING] \n"
         "core-sw.example ! core-sw ! SW-4800  ! network ! switchos ! DC1 Rack 4 ! 1D 1h  ! High CPU  ! [WARNING]|'device_count'=2;;;0; 'alert_count'=2;;;0;\n",
         1},
        {"--device-group Edge", {"--device-group", "Edge"},
         "Checked 1 device.\n"
         "\n"
         "Hostname    ! SysName           ! Hardware ! Type     ! OS   ! Location      ! Uptime ! Alert ! State \n"
         "------------+-------------------+----------+----------+------+---------------+--------+-------+-------\n"
         "fw1.example ! Edge Firewall 7.2 ! FW-100   ! firewall ! fwos ! Branch Office ! 1M 4D  ! None  ! [OK]|'device_count'=1;;;0; 'alert_count'=0;;;0;\n",
         0},
        {"--device-type printer --device-hostname o'brien-srv.example --device-hostname printer1.example", {"--device-type", "printer", "--device-hostname", "o'brien-srv.example", "--device-hostname", "printer1.example"},
         "Checked 1 device.\n"
         "\n"
         "Hostname         ! SysName  ! Hardware ! Type    ! OS        ! Location      ! Uptime ! Alert ! State \n"
         "-----------------+----------+----------+---------+-----------+---------------+--------+-------+-------\n"
         "printer1.example ! printer1 ! PR-9     ! printer ! printeros ! Branch Office ! 0      ! None  ! [OK]|'device_count'=1;;;0; 'alert_count'=0;;;0;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case(harness::librenms::run("nms-alarms", c.args), c);
}

// The query fails before the plugin reaches the call that receives ALWAYS_OK, so --always-ok does
// not turn this failure into OK.
TEST(NmsAlarms, AccountWithoutSelectEndsUnknown) {
    // The second argument repeats the opening of STATEMENT in main.cpp, so a change to the first
    // selected columns has to be made here too.
    harness::librenms::expect_refused("nms-alarms", "SELECT d.hardware, d.hostname, ", {"--always-ok"});
}

}  // namespace
