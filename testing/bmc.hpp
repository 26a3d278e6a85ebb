// A baseboard management controller on loopback: OpenIPMI's BMC simulator
// (ipmi_sim) answering the IPMI v1.5 LAN protocol on a UDP port of
// 127.0.0.1, for the tests that run the real ipmitool against it.
#pragma once

#include <memory>
#include <string>

#include "testing/run.hpp"
#include "testing/server.hpp"

namespace harness {

// The BMC has one user (USER, PASSWORD, up to the administrator level, MD5
// or straight authentication), two threshold sensors with all six
// thresholds ("CPU Temp" reads 45 degrees C and is in range, "Fan 1" reads
// 400 RPM, under its lower critical threshold of 500) and a system event log
// holding `events` entries (at most two: an upper non-critical temperature,
// then a lower non-critical fan event). The simulator runs as the first
// process of a PID namespace of its own and keeps its state in a temporary
// directory: nothing of it outlives the object.
class BmcSim {
public:
    static constexpr const char* USER = "monitor";
    static constexpr const char* PASSWORD = "s3cret";

    explicit BmcSim(int events = 2);
    [[nodiscard]] int port() const { return port_; }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Background> sim_;
};

}  // namespace harness
