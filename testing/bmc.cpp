#include "testing/bmc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace harness {
namespace {

// A free UDP port on 127.0.0.1 (bound, then given back).
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) close(fd);
    if (!bound) throw std::runtime_error("no free UDP port");
    return ntohs(addr.sin_port);
}

struct Sensor {
    int number;
    int type;  // 0x01 temperature, 0x04 fan
    int unit;  // 0x01 degrees C, 0x12 RPM
    int m;     // reading = m * raw
    std::string name;
    int raw;
    int thresholds[6];  // raw: upper non-recoverable, critical, non-critical; lower the same
};

// The simulator's command that adds the full sensor record of `s` (a
// linear, unsigned threshold sensor owned by the BMC at 0x20) to the main
// SDR repository.
std::string sdr_command(const Sensor& s) {
    std::vector<int> body = {0x20, 0x00, s.number, 0x03, 0x01, 0x7f, 0x48, s.type, 0x01,
                             0, 0, 0, 0,  // no events
                             0x3f, 0x3f,  // all six thresholds readable and settable
                             0x00, s.unit, 0x00, 0x00, s.m, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x00};
    body.insert(body.end(), std::begin(s.thresholds), std::end(s.thresholds));
    body.insert(body.end(), {0, 0, 0, 0, 0, 0xc0 | static_cast<int>(s.name.size())});
    for (const unsigned char c : s.name) body.push_back(c);
    std::string line = fmt::format("main_sdr_add 0x20 0x{:02x} 0x00 0x51 0x01 0x{:02x}", s.number, body.size());
    for (const int b : body) line += fmt::format(" 0x{:02x}", b);
    return line;
}

}  // namespace

BmcSim::BmcSim(int events) {
    port_ = free_udp_port();
    dir_.write("lan.conf", fmt::format("name \"qmp\"\n"
                                       "user 2 true \"{}\" \"{}\" admin 4 md5 straight\n"
                                       "startlan 1\n"
                                       "  addr 127.0.0.1 {}\n"
                                       "  priv_limit admin\n"
                                       "  allowed_auths_callback md5 straight\n"
                                       "  allowed_auths_user md5 straight\n"
                                       "  allowed_auths_operator md5 straight\n"
                                       "  allowed_auths_admin md5 straight\n"
                                       "endlan\n",
                                       USER, PASSWORD, port_));
    const Sensor sensors[] = {
        {1, 0x01, 0x01, 1, "CPU Temp", 45, {95, 90, 85, 0, 5, 10}},
        {2, 0x04, 0x12, 100, "Fan 1", 4, {100, 90, 80, 3, 5, 8}},
    };
    std::string emu = "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\nmc_setbmc 0x20\n";
    for (const auto& s : sensors) {
        const auto& t = s.thresholds;
        emu += sdr_command(s) + "\n";
        emu += fmt::format("sensor_add 0x20 0 {} 0x{:02x} 0x01\n", s.number, s.type);
        emu += fmt::format("sensor_set_threshold 0x20 0 {} settable 111111 {:#04x} {:#04x} {:#04x} {:#04x} "
                           "{:#04x} {:#04x}\n",
                           s.number, t[0], t[1], t[2], t[3], t[4], t[5]);
        emu += fmt::format("sensor_set_value 0x20 0 {} {:#04x} 0\n", s.number, s.raw);
    }
    emu += "mc_enable 0x20\nsel_enable 0x20 1000 0x0a\n";
    // Event records: generator 0x20, sensor type and number, assertion of a
    // threshold event (upper non-critical going high, lower non-critical
    // going low).
    const char* const records[] = {
        "0x02 0x00 0x00 0x00 0x00 0x20 0x00 0x04 0x01 0x30 0x01 0x57 0x00 0x00",
        "0x02 0x00 0x00 0x00 0x00 0x20 0x00 0x04 0x04 0x40 0x01 0x00 0x00 0x00",
    };
    for (int i = 0; i < events && i < 2; ++i) emu += fmt::format("sel_add 0x20 {}\n", records[i]);
    dir_.write("bmc.emu", emu);
    dir_.write("state/.keep", "");
    // The simulator says nothing when it is up: the shell waits for its
    // UDP socket to show in /proc/net/udp.
    const std::string socket = fmt::format("0100007F:{:04X} ", port_);
    sim_ = std::make_unique<Background>(std::vector<std::string>{
        "/usr/bin/unshare", "-p", "-f", "--kill-child", "/bin/sh", "-c",
        fmt::format("/usr/bin/ipmi_sim -n -c {0}/lan.conf -f {0}/bmc.emu -s {0}/state >&2 & "
                    "while ! grep -q '{1}' /proc/net/udp; do kill -0 $! || exit 1; sleep 0.05; done; "
                    "echo ready; wait",
                    dir_.path(), socket)});
    if (sim_->first_line() != "ready") throw std::runtime_error("ipmi_sim did not start");
}

}  // namespace harness
