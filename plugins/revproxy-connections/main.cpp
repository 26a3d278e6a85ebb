// revproxy-connections: the connections of an nginx, read from the basic
// status page of its stub status module, judged by the number of active
// connections, with a warning when nginx accepted more connections than it
// could handle.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/frames/api.hpp"
#include "lib/net/url.hpp"

#include <fmt/format.h>

namespace {

namespace base = lib::base;

constexpr const char* VERSION = "2024040901";
constexpr const char* DESCRIPTION =
    "Checks the number of active connections of an nginx and warns when it accepted more "
    "connections than it handled, read from the page of its stub status module.";

constexpr long long DEFAULT_CRIT = 486;
constexpr long long DEFAULT_TIMEOUT = 8;
constexpr const char* DEFAULT_URL = "http://localhost/server-status";
constexpr long long DEFAULT_WARN = 460;

struct Options {
    lib::api::Connection page{.TIMEOUT = DEFAULT_TIMEOUT, .URL = DEFAULT_URL};
    long long CRIT = DEFAULT_CRIT;
    long long WARN = DEFAULT_WARN;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::page::add_options(parser, o.page, "nginx basic status URL");
    parser.option({"-c", "--critical"}, &o.CRIT,
                  fmt::format("Set the CRIT threshold for the active connections. Default: >= {}",
                              DEFAULT_CRIT));
    parser.option({"-w", "--warning"}, &o.WARN,
                  fmt::format("Set the WARN threshold for the active connections. Default: >= {}",
                              DEFAULT_WARN));
    parser.parse(argc, argv);
    return o;
}

// The counters of the page, as their texts.
struct Page {
    std::string active, accepted, handled, requests, reading, writing, waiting;
};

long long whole(std::string_view name, std::string_view text) {
    if (auto value = base::to_integer<long long>(text)) return *value;
    throw std::invalid_argument(
        fmt::format("{} is not a whole number: \"{}\"", name, lib::txt::printable(text)));
}

// The four lines of the page, read by position; throws on any other form.
Page parse(std::string_view text) {
    const auto lines = lib::txt::split_lines(lib::txt::strip(text));
    if (lines.size() < 4) throw std::invalid_argument("the status page has fewer than four lines");
    Page p;
    const auto first = lib::txt::split(lines[0], ": ");
    if (first.size() != 2) throw std::invalid_argument("the first line holds no \": \"");
    p.active = lib::txt::strip(first[1]);
    const auto counters = lib::txt::split_words(lines[2]);
    if (counters.size() != 3) throw std::invalid_argument("the third line holds no three numbers");
    p.accepted = counters[0];
    p.handled = counters[1];
    p.requests = counters[2];
    const auto states = lib::txt::split_words(lines[3]);
    if (states.size() != 6) throw std::invalid_argument("the fourth line holds no three label-number pairs");
    p.reading = states[1];
    p.writing = states[3];
    p.waiting = states[5];
    return p;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string text = lib::api::page::text(args.page);

    Page p;
    long long active = 0, accepted = 0, handled = 0, requests = 0, reading = 0, writing = 0, waiting = 0;
    double per_conn = 0;
    try {
        p = parse(text);
        active = whole("active", p.active);
        accepted = whole("accepted", p.accepted);
        handled = whole("handled", p.handled);
        requests = whole("requests", p.requests);
        reading = whole("reading", p.reading);
        writing = whole("writing", p.writing);
        waiting = whole("waiting", p.waiting);
        if (handled == 0) throw std::invalid_argument("handled is 0");
        per_conn = base::round1(static_cast<double>(requests) / static_cast<double>(handled));
    } catch (const std::exception&) {
        base::cu(fmt::format("Got no valuable response from {}.", lib::url::shown(args.page.URL)));
    }

    int state = base::STATE_OK;
    std::string msg;
    if (p.handled != p.accepted) {
        state = base::STATE_WARN;
        msg = "Some resource limits have been reached (for example, the worker_connections limit). ";
    }
    const int conn_state = base::get_state(active, args.WARN, args.CRIT, "ge");
    state = base::get_worst(state, conn_state);
    using lib::human::number2human;
    using lib::txt::pluralize;
    msg += fmt::format(
        "{} active concurrent {}{}; {} accepted {}, {} handled {}, {} {}; {} req per conn; "
        "currently {} receiving {}, {} sending {}, {} keep-alive {}",
        active, pluralize("conn", active), base::state2str(conn_state, true, " "),
        number2human(static_cast<double>(accepted)), pluralize("conn", accepted),
        number2human(static_cast<double>(handled)), pluralize("conn", handled),
        number2human(static_cast<double>(requests)), pluralize("req", requests), base::num2str(per_conn),
        reading, pluralize("req", reading), writing, pluralize("response", writing), waiting,
        pluralize("conn", waiting));

    std::string perfdata;
    perfdata += base::get_perfdata("nginx_connections_accepted", accepted, "c", {}, {}, 0);
    perfdata += base::get_perfdata("nginx_connections_active", active, {}, args.WARN, args.CRIT, 0);
    perfdata += base::get_perfdata("nginx_connections_handled", handled, "c", {}, {}, 0);
    perfdata += base::get_perfdata("nginx_connections_reading", reading, {}, {}, {}, 0);
    perfdata += base::get_perfdata("nginx_connections_waiting", waiting, {}, {}, {}, 0);
    perfdata += base::get_perfdata("nginx_connections_writing", writing, {}, {}, {}, 0);
    perfdata += base::get_perfdata("nginx_http_requests_total", requests, "c", {}, {}, 0);
    perfdata += base::get_perfdata("nginx_requests_per_connection", per_conn, {}, {}, {}, 0);
    base::oao(msg, state, perfdata, args.page.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
