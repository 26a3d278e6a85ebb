-- A LibreNMS database as the nms-* plugins read it: the tables their
-- statements name, with the columns they use, and a few devices.
--   core-sw.example      in two device groups (Core, Core Backup), two active
--                        alerts, a temperature sensor with limits 10..100 and
--                        a state sensor that is fine
--   fw1.example          empty sysName, an acknowledged alert only, a failed
--                        state sensor, a load sensor with limits 0..100 and a
--                        sensor without alerting
--   o'brien-srv.example  a quote in its host name, no location, no groups
--   printer1.example     no sensors, uptime 0
--   disabled.example     notifications disabled: never listed
-- Sensor ages are 400 days ("1Y 1M") and 45 days ("1M 2W") before the
-- fixture started, so they read the same however long the tests take.
CREATE DATABASE librenms;
USE librenms;

CREATE TABLE locations (
    id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    location TEXT NOT NULL
);
CREATE TABLE devices (
    device_id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    hostname VARCHAR(128) NOT NULL,
    sysName VARCHAR(128) NULL,
    sysDescr TEXT NULL,
    hardware TEXT NULL,
    os VARCHAR(32) NULL,
    type VARCHAR(20) NOT NULL DEFAULT '',
    uptime BIGINT NULL,
    location_id INT UNSIGNED NULL,
    disable_notify TINYINT(1) NOT NULL DEFAULT 0
);
CREATE TABLE device_groups (
    id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL
);
CREATE TABLE device_group_device (
    device_group_id INT UNSIGNED NOT NULL,
    device_id INT UNSIGNED NOT NULL,
    PRIMARY KEY (device_group_id, device_id)
);
CREATE TABLE sensors (
    sensor_id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sensor_alert TINYINT(1) NOT NULL DEFAULT 1,
    device_id INT UNSIGNED NOT NULL,
    sensor_class VARCHAR(64) NOT NULL,
    sensor_descr VARCHAR(255) NULL,
    sensor_current DOUBLE NULL,
    sensor_limit DOUBLE NULL,
    sensor_limit_low DOUBLE NULL,
    lastupdate TIMESTAMP NULL DEFAULT NULL
);
CREATE TABLE sensors_to_state_indexes (
    sensors_to_state_translations_id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sensor_id INT UNSIGNED NOT NULL,
    state_index_id INT UNSIGNED NOT NULL
);
CREATE TABLE state_translations (
    state_translation_id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    state_index_id INT UNSIGNED NOT NULL,
    state_descr VARCHAR(255) NOT NULL,
    state_draw_graph TINYINT(1) NOT NULL DEFAULT 0,
    state_value SMALLINT NOT NULL DEFAULT 0,
    state_generic_value TINYINT(1) NOT NULL
);
CREATE TABLE alert_rules (
    id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL
);
CREATE TABLE alerts (
    id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    device_id INT UNSIGNED NOT NULL,
    rule_id INT UNSIGNED NOT NULL,
    state INT NOT NULL,
    alerted INT NOT NULL DEFAULT 0,
    open INT NOT NULL DEFAULT 0
);

INSERT INTO locations (id, location) VALUES (1, 'DC1 Rack 4'), (2, 'Branch Office');
INSERT INTO devices (device_id, hostname, sysName, sysDescr, hardware, os, type, uptime, location_id, disable_notify) VALUES
    (1, 'core-sw.example', 'core-sw', 'Switch OS 15.2', 'SW-4800', 'switchos', 'network', 90061, 1, 0),
    (2, 'fw1.example', '', 'Edge Firewall 7.2', 'FW-100', 'fwos', 'firewall', 3000000, 2, 0),
    (3, 'o''brien-srv.example', 'obrien', 'Linux 6.1', NULL, 'linux', 'server', NULL, NULL, 0),
    (4, 'disabled.example', 'disabled', 'Linux 6.1', NULL, 'linux', 'server', 100, 1, 1),
    (5, 'printer1.example', 'printer1', 'Printer 2.0', 'PR-9', 'printeros', 'printer', 0, 2, 0);
INSERT INTO device_groups (id, name) VALUES (1, 'Core'), (2, 'Core Backup'), (3, 'Edge');
INSERT INTO device_group_device (device_group_id, device_id) VALUES (1, 1), (2, 1), (3, 2);
INSERT INTO sensors (sensor_id, sensor_alert, device_id, sensor_class, sensor_descr, sensor_current, sensor_limit,
                     sensor_limit_low, lastupdate) VALUES
    (1, 1, 1, 'temperature', 'Chassis Temp', 23.5, 100, 10, NOW() - INTERVAL 400 DAY),
    (2, 1, 1, 'state', 'PSU 1', 1, NULL, NULL, NOW() - INTERVAL 45 DAY),
    (3, 1, 2, 'state', 'HA Status', 3, NULL, NULL, NOW() - INTERVAL 400 DAY),
    (4, 1, 2, 'load', 'CPU Load', 42, 100, 0, NULL),
    (5, 0, 2, 'fanspeed', 'Fan 1', 3000, 9000, 500, NULL),
    (6, 1, 3, 'voltage', '12V Rail', 12.1, 13, NULL, NOW() - INTERVAL 45 DAY),
    (7, 1, 4, 'temperature', 'Disabled Temp', 99, 100, 10, NULL);
INSERT INTO state_translations (state_index_id, state_descr, state_value, state_generic_value) VALUES
    (1, 'on', 1, 0), (1, 'off', 2, 2), (2, 'active', 1, 0), (2, 'failed', 3, 2);
INSERT INTO sensors_to_state_indexes (sensor_id, state_index_id) VALUES (2, 1), (3, 2);
INSERT INTO alert_rules (id, name) VALUES (1, 'Port down'), (2, 'High CPU'), (3, 'Device unreachable');
INSERT INTO alerts (device_id, rule_id, state) VALUES (1, 1, 1), (1, 2, 1), (2, 3, 2), (4, 1, 1);
