// listener-reachability: whether a TCP port on a host accepts a connection.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/core/fd.hpp"
#include "lib/check/severity.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/net.hpp"

namespace {

using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_UNKNOWN;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2026121501";
constexpr const char* DESCRIPTION = "Checks whether a TCP port on a host accepts a connection.";

constexpr const char* DEFAULT_HOSTNAME = "localhost";
constexpr long long DEFAULT_PORT = 22;
constexpr const char* DEFAULT_SEVERITY = "warn";
constexpr double DEFAULT_TIMEOUT = 2;
constexpr const char* DEFAULT_TYPE = "tcp";

struct Options {
    std::string HOSTNAME = DEFAULT_HOSTNAME;
    long long PORT = DEFAULT_PORT;
    // Changes only the text of the result; the connection itself uses PORT.
    std::optional<std::string> PORTNAME;
    std::string SEVERITY = DEFAULT_SEVERITY;
    double TIMEOUT = DEFAULT_TIMEOUT;
    std::string TYPE = DEFAULT_TYPE;
};

// The parser writes straight into the fields of `o`, so an option that is not given leaves the
// default from Options in place.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.option({"-H", "--hostname"}, &o.HOSTNAME, fmt::format("Host or address. Default: {}", DEFAULT_HOSTNAME));
    parser.option({"-p", "--port"}, &o.PORT, fmt::format("TCP port. Default: {}", DEFAULT_PORT));
    parser.option({"--portname"}, &o.PORTNAME, "Name shown instead of the port number. Default: None");
    lib::severity::add_option(parser, o.SEVERITY,
                              fmt::format("State when the port is unreachable. Default: {}", DEFAULT_SEVERITY));
    parser.option({"-t", "--timeout"}, &o.TIMEOUT,
                  fmt::format("Connect time-out in seconds (fractions allowed), the lookup of the host "
                              "included. Default: {}",
                              lib::base::num2str(DEFAULT_TIMEOUT)));
    parser.option({"--type"}, &o.TYPE, fmt::format("IPv4 (tcp) or IPv6 (tcp6). Default: {}", DEFAULT_TYPE))
        .choices({"tcp", "tcp6"});
    parser.parse(argc, argv);
    return o;
}

using lib::fd::Fd;

// The difference between the last two decides the exit state: Unreachable is reported with the
// state from --severity, NotAttempted as UNKNOWN whatever --severity says.
enum class Outcome { Reachable, Unreachable, NotAttempted };

// Connects to the first address of the family that the host has, within
// --timeout for the lookup and the connect together. A host that does not
// resolve in that time or a socket that cannot be made is no attempt.
Outcome probe(const Options& args) {
    // Comes before the lookup and before the cast to int below, which a larger value might not
    // survive. Port 65536 is refused here, while 0 passes.
    if (args.PORT < 0 || args.PORT > 65535) return Outcome::NotAttempted;
    // A fixed point in time, taken before the lookup, so both steps share one budget: with a
    // time-out of 2 seconds and a lookup of 0.5, the connect gets 1.5.
    const double until = lib::deadline::now() + args.TIMEOUT;
    lib::net::Resolution found;
    {
        // The inner block ends the wait for the lookup before the wait for the connection is
        // created.
        const lib::deadline::Wait lookup(fmt::format("the lookup of {}", args.HOSTNAME), args.TIMEOUT);
        found = lib::net::resolve(args.HOSTNAME, static_cast<int>(args.PORT), args.TYPE == "tcp6" ? AF_INET6 : AF_INET,
                                  lookup);
    }
    if (!found.addresses) return Outcome::NotAttempted;
    // Refers into the list that `found` holds, so `found` has to stay alive until connect() has
    // read the address.
    const addrinfo& first = *found.addresses;

    // Non-blocking, so connect() returns at once with EINPROGRESS and the waiting can be bounded
    // below. A blocking connect would follow the kernel's own, much longer limit.
    const Fd fd(::socket(first.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Outcome::NotAttempted;
    if (::connect(fd.get(), first.ai_addr, first.ai_addrlen) == 0) return Outcome::Reachable;
    // Another error, such as a missing route, is known at once and counts as an attempt that
    // failed.
    if (errno != EINPROGRESS) return Outcome::Unreachable;

    const double rest = until - lib::deadline::now();
    // Written as a negation so that a NaN is caught along with zero and negative values.
    if (!(rest > 0)) return Outcome::Unreachable;
    const lib::deadline::Wait connect(fmt::format("the connection to {}:{}", args.HOSTNAME, args.PORT), rest);
    // A socket becomes writable when the connect has finished, whether it succeeded or failed. The
    // result therefore has to be read from SO_ERROR afterwards.
    if (!lib::deadline::ready(fd.get(), POLLOUT, connect)) return Outcome::Unreachable;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Outcome::Unreachable;
    return error == 0 ? Outcome::Reachable : Outcome::Unreachable;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string host = lib::txt::printable(args.HOSTNAME);
    const Outcome outcome = probe(args);
    // The code below tells only reachable from unreachable, so it relies on oao() ending the run
    // here. This message shows the port number even when --portname is given.
    if (outcome == Outcome::NotAttempted)
        lib::base::oao(fmt::format("Cannot initiate a connection to {}:{}/{}.", host, args.PORT, args.TYPE),
                       STATE_UNKNOWN);
    const std::string port = args.PORTNAME ? lib::txt::printable(*args.PORTNAME) : std::to_string(args.PORT);
    const bool reachable = outcome == Outcome::Reachable;
    lib::base::oao(fmt::format("{}:{}/{} is {}.", host, port, args.TYPE, reachable ? "reachable" : "unreachable"),
                   reachable ? STATE_OK : lib::severity::state(args.SEVERITY));
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
