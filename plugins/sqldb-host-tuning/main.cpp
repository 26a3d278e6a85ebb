// sqldb-host-tuning: settings of the host a MySQL/MariaDB server runs on,
// without connecting to the server: the number of open network sockets
// (against a limit that is off by default), the kernel's swappiness, the SUN
// RPC TCP slot table and the asynchronous I/O request limit.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/shell.hpp"
#include "lib/os/procfs.hpp"
#include "lib/os/sockets.hpp"

namespace {

using lib::base::Value;

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION =
    "Checks settings of the host a MySQL/MariaDB server runs on: open network sockets, vm.swappiness, "
    "sunrpc.tcp_slot_table_entries and fs.aio-max-nr.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr long long DEFAULT_MAXPORTSALLOWED = 0;
// Where the socket count comes from, named when it finds nothing.
constexpr const char* SOCKET_SOURCE = "/proc/net";

struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    long long MAXPORTSALLOWED = DEFAULT_MAXPORTSALLOWED;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.option({"--maxportsallowed"}, &o.MAXPORTSALLOWED,
                  "The most network sockets allowed on the host; 0 switches the check off. Default: %(default)s");
    parser.parse(argc, argv);
    return o;
}

// A kernel parameter as `sysctl --values` prints it, stripped; what it
// writes to standard error and its return code do not matter.
std::string get_sysctl(std::string_view key) {
    const auto result = lib::base::coe(lib::shell::shell_exec({"sysctl", "--values", std::string(key)}));
    return std::string(lib::txt::strip(result.out));
}

long long whole_number(const std::string& text, std::string_view key) {
    if (auto v = lib::base::to_integer<long long>(text)) return *v;
    throw std::runtime_error(fmt::format("{} is not a whole number: \"{}\"", key, lib::txt::printable(text)));
}

// The inet sockets (TCP and UDP, IPv4 and IPv6, any state) of the host;
// 0 when the kernel's tables cannot be read.
long long get_opened_ports() {
    auto source = lib::procfs::Source::system();
    auto sockets = lib::sockets::read_inet(source);
    return sockets.ok ? static_cast<long long>(sockets.value.size()) : 0;
}

void main_(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    int state = lib::base::STATE_OK;
    std::string msg;
    std::string perfdata;

    const long long ports = get_opened_ports();
    if (o.MAXPORTSALLOWED > 0) {
        if (ports == 0) msg += fmt::format("No ports checked ({} missing). ", SOCKET_SOURCE);
        if (ports > o.MAXPORTSALLOWED) {
            state = lib::base::get_worst(state, lib::base::STATE_WARN);
            msg += fmt::format("There are too many listening ports: {} opened > {} allowed (consider dedicating a "
                               "server for your database installation with less services running on). ",
                               ports, o.MAXPORTSALLOWED);
        }
    }
    perfdata += lib::base::get_perfdata("mysql_opened_ports", ports, {}, {}, {}, 0);

    if (lib::base::LINUX) {
        const std::string swappiness = get_sysctl("vm.swappiness");
        if (swappiness.empty()) lib::base::cu("Permission denied reading `vm.swappiness`");
        if (whole_number(swappiness, "vm.swappiness") > 10) {
            state = lib::base::get_worst(state, lib::base::STATE_WARN);
            msg += fmt::format("vm.swappiness is {}, should be <= 10 (use `echo 10 > /proc/sys/vm/swappiness`). ",
                               lib::txt::printable(swappiness));
        }
        perfdata += lib::base::get_perfdata("mysql_kernel_vm.swappiness", Value(swappiness), "%", {}, {}, 0, 100);

        if (std::filesystem::is_directory("/proc/sys/sunrpc")) {
            const std::string slots = get_sysctl("sunrpc.tcp_slot_table_entries");
            if (whole_number(slots, "sunrpc.tcp_slot_table_entries") <= 100) {
                state = lib::base::get_worst(state, lib::base::STATE_WARN);
                msg += fmt::format("sunrpc.tcp_slot_table_entries is {}, should be > 100 (use `echo 128 > "
                                   "/proc/sys/sunrpc/tcp_slot_table_entries`). ",
                                   slots);
            }
            perfdata += lib::base::get_perfdata("mysql_kernel_sunrpc.tcp_slot_table_entries", Value(slots), {}, {},
                                                {}, 0);
        }

        if (std::filesystem::exists("/proc/sys/fs/aio-max-nr")) {
            const std::string aio = get_sysctl("fs.aio-max-nr");
            if (whole_number(aio, "fs.aio-max-nr") < 1000000) {
                state = lib::base::get_worst(state, lib::base::STATE_WARN);
                msg += fmt::format(
                    "fs.aio-max-nr is {}, should be > 1M (use `echo 1048576 > /proc/sys/fs/aio-max-nr`). ", aio);
            }
            perfdata += lib::base::get_perfdata("mysql_kernel_fs.aio-max-nr", Value(aio), {}, {}, {}, 0);
        }
    }

    if (msg.empty()) msg = "Everything is ok.";
    lib::base::oao(msg, state, perfdata, o.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
