// ipsec-tunnels: the IPsec connections of strongSwan's IKE daemon, asked over
// its VICI socket: configured against established connections, the child SAs
// of every established IKE SA, and a table of SAs and traffic.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/args.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/time.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/canned.hpp"
#include "plugins/ipsec-tunnels/vici.hpp"

namespace {

using Json = nlohmann::ordered_json;
using lib::base::STATE_OK;
using lib::base::STATE_UNKNOWN;
using lib::base::STATE_WARN;

constexpr const char* VERSION = "2026121501";
constexpr const char* DESCRIPTION =
    "Checks the IPsec connections of strongSwan's IKE daemon over its VICI socket: every configured "
    "connection must have an established IKE SA with child SAs.";

constexpr bool DEFAULT_ALWAYS_OK = false;
constexpr bool DEFAULT_LENGTHY = false;
constexpr const char* DEFAULT_SOCKET = lib::vici::DEFAULT_SOCKET;

// The parser writes into these members through pointers, so the initialisers are what remains for
// an option that is not given.
struct Options {
    bool ALWAYS_OK = DEFAULT_ALWAYS_OK;
    bool LENGTHY = DEFAULT_LENGTHY;
    std::string SOCKET = DEFAULT_SOCKET;
    // Whether this holds a value decides the source in main_: with one, the canned files are read
    // and no socket is opened.
    std::optional<std::vector<std::string>> TEST;
};

// The parser is handed the addresses of members of `o`, so a value lands there only once parse()
// has run. A new option needs a member with its default and its registration before that call.
Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.flag({"--always-ok"}, &o.ALWAYS_OK, "Always returns OK.");
    parser.flag({"--lengthy"}, &o.LENGTHY, "Extended reporting.");
    parser.option({"--socket"}, &o.SOCKET,
                  fmt::format("The VICI socket of the IKE daemon. Default: {}", DEFAULT_SOCKET));
    parser.option({"--test"}, &o.TEST,
                  "For unit tests. Needs \"path-to-stdout-file-prefix,path-to-stderr-file,expected-retc\": "
                  "the answers are read from <prefix>-possible_connection_keys, "
                  "<prefix>-active_connection_keys and <prefix>-list_sas.",
                  lib::args::CSV);
    parser.parse(argc, argv);
    return o;
}

// What the daemon reports: the names of the configured connections, the
// connection name of every IKE SA, and the IKE SAs (each item maps a
// connection name to one SA record).
struct Listing {
    std::vector<std::string> configured;
    std::vector<std::string> active;
    std::vector<Json> sas;
};

// Reads one of the canned answers and insists on a JSON array. Only the first element of TEST
// varies: a prefix "/tmp/x" with the suffix "-list_sas" gives the file "/tmp/x-list_sas", while
// the other two elements go through as they are. The caller must have made sure that TEST holds a
// value.
Json canned_json(const Options& args, std::string_view suffix) {
    // The next line indexes elements 0 to 2, so a list of another length has to be turned away
    // first.
    if (args.TEST->size() != 3) (void)lib::canned::output(*args.TEST);  // refuses it in its own words
    const auto result = lib::canned::output({(*args.TEST)[0] + std::string(suffix), (*args.TEST)[1], (*args.TEST)[2]});
    const auto json = lib::jsonpath::parse(result.out);
    // Text that does not parse and valid JSON of another kind, such as {"a": 1}, end the run with
    // the same message. The suffix starts with a dash, which substr(1) drops to give the bare
    // name.
    if (!json || !json->is_array())
        lib::base::cu(fmt::format("The canned answer \"{}\" is no JSON list.", lib::txt::printable(suffix.substr(1))));
    return *json;
}

// Order and duplicates are kept here; main_ puts the names into sets before it compares them.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(lib::txt::json2str(item));
    return out;
}

// The answers are read in the order configured, active, SAs, as a braced list is evaluated from
// left to right. With several bad files the first of them is the one reported.
Listing read_canned(const Options& args) {
    Listing l{names(canned_json(args, "-possible_connection_keys")),
              names(canned_json(args, "-active_connection_keys")), {}};
    for (const auto& item : canned_json(args, "-list_sas")) {
        // main_ walks each item as a map from connection name to SA record. items() also accepts
        // an array and would then yield the indexes "0", "1" as if they were connection names,
        // hence the check.
        if (!item.is_object()) lib::base::cu("The canned answer \"list_sas\" holds an item that is no map.");
        l.sas.push_back(item);
    }
    return l;
}

// Asks the daemon once for its connections and once for its IKE SAs; the
// active names come from the same answer as the SAs, so the two agree.
Listing read_daemon(const Options& args) {
    auto session = lib::vici::Session::open(args.SOCKET);
    if (!session.ok) lib::base::cu("Failed to connect to the VICI Socket.");
    Listing l;
    // Each list-conn event maps a connection's name to its configuration; only the key is of use
    // here.
    for (const auto& item : lib::base::coe(session.value.streamed("list-conns", "list-conn")))
        for (const auto& [name, config] : item.items()) l.configured.push_back(name);
    l.sas = lib::base::coe(session.value.streamed("list-sas", "list-sa"));
    // A connection with two IKE SAs is added twice. As the names are taken from `sas`, each name
    // in `active` has a record there, which a canned listing need not fulfil.
    for (const auto& item : l.sas)
        for (const auto& [name, sa] : item.items()) l.active.push_back(name);
    return l;
}

// A value of a record as text; none when the record lacks it.
std::optional<std::string> field(const Json& record, const char* key) {
    // A JSON null counts as absent, but an empty string is a value and is returned as such.
    // Callers that want a substitute for empty text must test for it themselves.
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return lib::txt::json2str(*it);
}

// `absent` stands in only for a missing or null value; a key that is present with empty text still
// gives "".
std::string text(const Json& record, const char* key, std::string_view absent = "") {
    return field(record, key).value_or(std::string(absent));
}

// A number of seconds or bytes of a record; none when absent.
std::optional<long long> number(const Json& record, const char* key) {
    // VICI carries its values as text, so the number is parsed from the text form. The two ways of
    // having no number are kept apart: a missing key gives nullopt and the caller chooses a
    // default, while a value such as "soon" throws and ends the whole check instead of passing for
    // 0.
    const auto value = field(record, key);
    if (!value) return std::nullopt;
    const auto n = lib::base::to_integer<long long>(*value);
    if (!n)
        throw std::runtime_error(
            fmt::format("The IKE daemon sent \"{}\" for {}, which is no number.", lib::txt::printable(*value), key));
    return n;
}

std::string when(long long epoch) { return lib::time::epoch2iso(static_cast<double>(epoch)); }

std::string end_point(const Json& sa, const char* side) {
    const std::string host = text(sa, (std::string(side) + "-host").c_str());
    std::string out = host + ":" + text(sa, (std::string(side) + "-port").c_str());
    const auto id = field(sa, (std::string(side) + "-id").c_str());
    if (id && *id != host) out += fmt::format(" (\"{}\")", *id);
    return out;
}

// The IKE SA's own cells of its table rows.
Json ike_row(const std::string& conn, const Json& sa, long long now) {
    // Both keys share one column and one perfdata value. The record is walked in its own order and
    // the later key wins: rekey-time 7200 followed by reauth-time 5000 gives 5000.
    std::optional<long long> rekey;
    for (const auto& [key, value] : sa.items())
        if (key == "rekey-time" || key == "reauth-time") rekey = number(sa, key.c_str());
    const auto established = number(sa, "established");
    // An AEAD cipher such as AES-GCM protects integrity itself and comes without a separate
    // algorithm. Missing and empty values both end up as the placeholder, so the slashes in the
    // cell keep their meaning.
    std::string integ = text(sa, "integ-alg");
    if (integ.empty()) integ = std::string(lib::txt::NONE);
    const std::string state = text(sa, "state");
    // "established" is an age and is subtracted from now, the rekey time is what remains and is
    // added: 3600 and 7200 give now - 3600 and now + 7200. "rekey-time" is set in every case, to
    // null when unknown, because main_ reads it from a const object, where operator[] must not
    // meet a missing key.
    return {
        {"conn", conn},
        {"encr", fmt::format("{}-{}/{}/{}/{}", text(sa, "encr-alg"), text(sa, "encr-keysize"), integ,
                             text(sa, "prf-alg"), text(sa, "dh-group"))},
        {"established-hr", established ? when(now - *established) : std::string(lib::txt::NONE)},
        {"local", end_point(sa, "local")},
        {"remote", end_point(sa, "remote")},
        {"rekey-time", rekey ? Json(*rekey) : Json()},
        {"rekey-time-hr", rekey ? when(now + *rekey) : std::string(lib::txt::NONE)},
        {"state", state == "ESTABLISHED" ? "EST" : state},
        {"version", "v" + text(sa, "version")},
    };
}

std::string joined(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    if (!it->is_array()) return lib::txt::json2str(*it);
    std::string out;
    for (const auto& item : *it) out += (out.empty() ? "" : ", ") + lib::txt::json2str(item);
    return out;
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const Listing listing = args.TEST ? read_canned(args) : read_daemon(args);

    // This test comes before the one for active names, so a daemon with neither connections nor
    // SAs is UNKNOWN and not WARN. Both oao calls end the run.
    if (listing.configured.empty()) lib::base::oao("No connections configured.", STATE_UNKNOWN, "", args.ALWAYS_OK);
    if (listing.active.empty())
        lib::base::oao("There are no active connections at all.", STATE_WARN, "", args.ALWAYS_OK);

    // A connection is active when one of its IKE SAs is established; the
    // others of its SAs (being rekeyed or reauthenticated) do not count
    // against it.
    std::set<std::string> established;
    // Names with any SA record at all, whatever its state. The difference to `established`
    // separates "has an SA that is not up" from "has no record".
    std::set<std::string> with_sa;
    for (const auto& item : listing.sas)
        for (const auto& [name, sa] : item.items()) {
            with_sa.insert(name);
            if (sa.is_object() && text(sa, "state") == "ESTABLISHED") established.insert(name);
        }
    std::set<std::string> active;
    // The second condition can hold only for canned answers. Such a name is kept out of the
    // missing ones here and is reported as UNKNOWN after the SA loop.
    for (const auto& name : listing.active)
        if (established.contains(name) || !with_sa.contains(name)) active.insert(name);

    int state = STATE_OK;
    std::string msg;
    std::string missing;
    // The set drops duplicates and sorts, so the message does not depend on the order of the
    // answer: office and lab are always reported as "lab, office".
    for (const auto& name : std::set<std::string>(listing.configured.begin(), listing.configured.end()))
        if (!active.contains(name)) missing += (missing.empty() ? "" : ", ") + lib::txt::printable(name);
    if (!missing.empty()) {
        state = STATE_WARN;
        msg += fmt::format("One or more connections are configured but not active: {}{}. ", missing,
                           lib::base::state2str(STATE_WARN, true, " "));
    }

    // Taken once, so that all dates of the table refer to the same moment.
    const long long now = lib::time::now();
    lib::base::TableRows rows;
    std::string perfdata;
    for (const auto& item : listing.sas) {
        for (const auto& [conn, sa] : item.items()) {
            // Such a record gives no row, but its name is in `with_sa` without being established,
            // so a configured connection has already been listed as missing.
            if (!sa.is_object()) continue;
            if (text(sa, "state") != "ESTABLISHED") {
                // An SA that is being set up beside an established one is passed over without a
                // message or a row. Without an established sibling it is reported, in addition to
                // the connection's entry among the missing ones.
                if (established.contains(conn)) continue;
                // Plain assignment loses nothing here and below: up to the end of this loop the
                // state is either OK or WARN.
                state = STATE_WARN;
                msg += fmt::format("{} is {}{}. ", lib::txt::printable(conn),
                                   lib::txt::printable(text(sa, "state", lib::txt::NONE)),
                                   lib::base::state2str(STATE_WARN, true, " "));
                continue;
            }
            const Json ike = ike_row(conn, sa, now);
            // The IKE SA's figures are added before the child SAs are looked at, so an SA without
            // children still delivers them.
            if (const auto established_s = number(sa, "established"))
                perfdata += lib::base::get_perfdata(conn + "_established", *established_s, "s", {}, {}, 0);
            if (!ike["rekey-time"].is_null())
                perfdata += lib::base::get_perfdata(conn + "_rekey-time", ike["rekey-time"].get<long long>(),
                                                    "s", {}, {}, 0);
            const auto children = sa.find("child-sas");
            // An IKE SA alone carries no traffic. It raises a warning, and since rows are made per
            // child it does not show up in the table.
            if (children == sa.end() || !children->is_object() || children->empty()) {
                state = STATE_WARN;
                msg += fmt::format("{} not connected at child level{}. ", lib::txt::printable(conn),
                                   lib::base::state2str(STATE_WARN, true, " "));
                continue;
            }
            for (const auto& [key, child] : children->items()) {
                if (!child.is_object()) continue;
                const std::string name = text(child, "name");
                // A missing figure counts as 0, so each child has the same five perfdata values; a
                // missing time then shows as the current moment in its date column.
                const long long bytes_in = number(child, "bytes-in").value_or(0);
                const long long bytes_out = number(child, "bytes-out").value_or(0);
                const long long install = number(child, "install-time").value_or(0);
                const long long rekey = number(child, "rekey-time").value_or(0);
                const long long life = number(child, "life-time").value_or(0);
                // Every child row starts from a copy of the IKE SA's cells, so an SA with two
                // children fills two rows with the same left part.
                Json row = ike;
                row["child-name"] = name;
                row["child-mode-state"] = text(child, "mode") + ":" + text(child, "state");
                row["child-local-ts"] = joined(child, "local-ts");
                row["child-remote-ts"] = joined(child, "remote-ts");
                row["child-encr"] = fmt::format("{}:{}-{}/{}/{}", text(child, "protocol"), text(child, "encr-alg"),
                                                text(child, "encr-keysize"), text(child, "integ-alg", lib::txt::NONE),
                                                text(child, "dh-group"));
                // The install time is an age, the other two are time left: 600, 1800 and 2400 give
                // now - 600, now + 1800 and now + 2400.
                row["child-install-time-hr"] = when(now - install);
                row["child-rekey-time-hr"] = when(now + rekey);
                row["child-life-time-hr"] = when(now + life);
                row["child-bytes-in-hr"] = lib::human::bytes2human(static_cast<double>(bytes_in));
                row["child-bytes-out-hr"] = lib::human::bytes2human(static_cast<double>(bytes_out));
                rows.push_back(std::move(row));
                // The label joins connection and child, as in "home_net". The perfdata keeps exact
                // bytes (1536B) where the table shows 1.5KiB.
                const std::string label = conn + "_" + name;
                perfdata += lib::base::get_perfdata(label + "_bytes-in", bytes_in, "B", {}, {}, 0);
                perfdata += lib::base::get_perfdata(label + "_bytes-out", bytes_out, "B", {}, {}, 0);
                perfdata += lib::base::get_perfdata(label + "_install-time", install, "s", {}, {}, 0);
                perfdata += lib::base::get_perfdata(label + "_life-time", life, "s", {}, {}, 0);
                perfdata += lib::base::get_perfdata(label + "_rekey-time", rekey, "s", {}, {}, 0);
            }
        }
    }

    // An active connection whose IKE SA the listing lacks (a canned answer
    // that names it among the active ones only) has not been judged.
    for (const auto& name : active) {
        if (with_sa.contains(name)) continue;
        // The state may be WARN by now, so the two are weighed by get_worst instead of being
        // overwritten.
        state = lib::base::get_worst(state, STATE_UNKNOWN);
        msg += fmt::format("{} has no IKE SA in the answer{}. ", lib::txt::printable(name),
                           lib::base::state2str(STATE_UNKNOWN, true, " "));
    }
    // Every branch that adds to `msg` also raises the state, so nothing is lost by this
    // assignment.
    if (state == STATE_OK) msg = "Everything is ok.";
    if (!rows.empty()) {
        // get_table gets the keys of the cells and then the headings, matched by position: 18 of
        // each here, 9 in the short table. A column must be added to or taken from both lists.
        if (args.LENGTHY)
            msg += "\n\n" + lib::base::get_table(
                                rows,
                                {"conn", "state", "established-hr", "rekey-time-hr", "version", "local", "remote",
                                 "encr", "child-name", "child-mode-state", "child-local-ts", "child-remote-ts",
                                 "child-encr", "child-install-time-hr", "child-rekey-time-hr",
                                 "child-life-time-hr", "child-bytes-in-hr", "child-bytes-out-hr"},
                                {"Conn.", "State", "Established", "Re-Authentication", "IKE", "Local", "Remote",
                                 "Encryption/Integrity/Pseudo Random/DH", "Child", "Mode:State", "Local", "Remote",
                                 "Prot:Encryption/Integrity/DH", "Installed", "Re-Keying", "Expires", "Rx", "Tx"});
        else
            msg += "\n\n" + lib::base::get_table(rows,
                                                 {"conn", "state", "rekey-time-hr", "child-name", "child-mode-state",
                                                  "child-rekey-time-hr", "child-life-time-hr", "child-bytes-in-hr",
                                                  "child-bytes-out-hr"},
                                                 {"Conn.", "State", "Re-Authentication", "Child", "Mode:State",
                                                  "Re-Keying", "Expires", "Rx", "Tx"});
    }
    // The state is passed on unchanged; --always-ok turns the exit code into 0 and marks the text,
    // while the warnings stay readable.
    lib::base::oao(msg, state, perfdata, args.ALWAYS_OK);
}

}  // namespace

// An exception that leaves main_, such as the one from number(), is printed with its type and ends
// in exit code 3.
int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
