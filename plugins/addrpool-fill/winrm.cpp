/*
 * Runs a command on a Windows host over WS-Management: SOAP envelopes sent by HTTP POST create a
 * shell, start the command in it, fetch its output until the host reports the end, and delete the
 * shell. run_ps and run_cmd both lead to run, which settles URL and credentials, creates the shell
 * and hands its id to run_in_shell for the command itself. A Session builds and sends the requests
 * of one run, while the ids the host gives out are passed along by the callers. Errors travel as
 * failed Results; once a ShellId is accepted, the deletion is sent after success, failure and
 * exception alike.
 */
#include "plugins/addrpool-fill/winrm.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/url.hpp"
#include "lib/net/xml.hpp"

namespace lib::winrm {

namespace {

constexpr const char* SHELL_URI = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr const char* CMD_RESOURCE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr const char* ACTION_CREATE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create";
constexpr const char* ACTION_DELETE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
constexpr const char* ACTION_COMMAND = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command";
constexpr const char* ACTION_RECEIVE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive";
constexpr const char* ACTION_SIGNAL = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal";
constexpr const char* SIGNAL_TERMINATE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate";
constexpr const char* STATE_DONE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done";
// The WS-Management fault code of a Receive that saw no output in time.
constexpr const char* TIMED_OUT_CODE = "2150858793";
// The longest ShellId or CommandId taken: a host names them by GUIDs (36
// characters), and every request of the run sends them back.
constexpr std::size_t MAX_ID_BYTES = 256;

// Both kinds of quotes are replaced too, because the result also lands inside attribute values,
// such as the CommandId of a Receive. The text is walked once, so the ampersand of an entity just
// written is not escaped again.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Builds a random UUID for the MessageID header, a new one for each envelope.
std::string message_id() {
    unsigned char b[16] = {};
    // A short or failed read leaves some bytes unset, so all 16 are then drawn from rand instead.
    if (getrandom(b, sizeof b, 0) != sizeof b) {
        for (auto& c : b) c = static_cast<unsigned char>(std::rand());
    }
    // These two lines set the version and variant bits of a version 4 UUID: whatever was drawn,
    // the third group starts with 4 and the fourth with 8, 9, A or B.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return fmt::format("uuid:{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

// One SOAP envelope: the addressing and WS-Management headers of every
// request, the shell's selector once it exists, options and the body.
std::string envelope(const std::string& url, const char* action, std::string_view shell_id,
                     std::string_view option_set, std::string_view body) {
    // The URL and the shell id are escaped here, but option_set and body go in as finished markup,
    // so whoever builds them must escape the values inside. The prefixes declared here (w and rsp
    // above all) are the ones those fragments use; renaming one means changing the fragments too.
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
        "xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\" "
        "xmlns:rsp=\"{}\">"
        "<env:Header>"
        "<a:To>{}</a:To>"
        "<a:ReplyTo><a:Address env:mustUnderstand=\"true\">"
        "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
        "<w:MaxEnvelopeSize env:mustUnderstand=\"true\">153600</w:MaxEnvelopeSize>"
        "<a:MessageID>{}</a:MessageID>"
        "<w:Locale xml:lang=\"en-US\" env:mustUnderstand=\"false\"/>"
        "<p:DataLocale xml:lang=\"en-US\" env:mustUnderstand=\"false\"/>"
        "<w:OperationTimeout>{}</w:OperationTimeout>"
        "<w:ResourceURI env:mustUnderstand=\"true\">{}</w:ResourceURI>"
        "<a:Action env:mustUnderstand=\"true\">{}</a:Action>",
        SHELL_URI, escape(url), message_id(), OPERATION_TIMEOUT, CMD_RESOURCE, action);
    if (!shell_id.empty())
        out += fmt::format("<w:SelectorSet><w:Selector Name=\"ShellId\">{}</w:Selector></w:SelectorSet>",
                           escape(shell_id));
    out += option_set;
    out += "</env:Header><env:Body>";
    out += body;
    out += "</env:Body></env:Envelope>";
    return out;
}

// Drops the namespace prefix, so "rsp:Stream" and "Stream" both give "Stream" and the lookups do
// not depend on the prefixes a host picks. The namespace itself is not compared.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives the first match among the descendants in document order, not `from` itself. Without a
// match the node is null and tests as false, which the callers use in their conditions.
xml::Node find_local(xml::Node from, std::string_view name) {
    return from.find_node([name](xml::Node n) { return n.type() == pugi::node_element && local_name(n.name()) == name; });
}

std::vector<xml::Node> find_all_local(xml::Node from, std::string_view name) {
    std::vector<xml::Node> out;
    struct Walker : pugi::xml_tree_walker {
        std::string_view name;
        std::vector<xml::Node>* out;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_element && local_name(n.name()) == name) out->push_back(n);
            // Going on after a match collects the whole subtree; returning false would stop the
            // walk.
            return true;
        }
    } walker;
    walker.name = name;
    walker.out = &out;
    from.traverse(walker);
    return out;
}

// A missing attribute and an empty one both give an empty string. run_in_shell relies on this to
// accept a stream that names no command.
std::string attribute(xml::Node node, std::string_view name) {
    for (auto a : node.attributes())
        if (local_name(a.name()) == name) return a.value();
    return {};
}

struct Answer {
    xml::Document doc;
    // Set when the host answered with the timeout fault, the one fault that post reports as
    // success. The document then holds no output, so the receive loop tests this first.
    bool timed_out = false;
};

// The text of an element of an answer, stripped; a copy of it counts in
// the answer's budget while it is read.
std::string stripped(xml::Parsed& answer, xml::Node node) {
    const xml::HeldText text(node, answer.budget);
    return std::string(txt::strip(*text));
}

// The text of a SOAP fault: the host's own message, else the reason.
std::string fault_text(xml::Parsed& answer, xml::Node fault) {
    std::string text;
    if (auto message = find_local(fault, "Message"))
        text = txt::printable(txt::strip(*xml::HeldText(message, answer.budget)));
    // The text is stripped before this test, so a message of nothing but blanks also falls through
    // to the reason.
    if (text.empty())
        if (auto reason = find_local(fault, "Text"))
            text = txt::printable(txt::strip(*xml::HeldText(reason, answer.budget)));
    return text;
}

// Keeps the endpoint and the fetch options that the requests of a run share. It holds no shell id
// and no state of the command, so each call is given what it needs.
class Session {
public:
    Session(std::string url, url::FetchOptions fetch) : url_(std::move(url)), fetch_(std::move(fetch)) {}

    // Sends a request and parses its answer. A failed transfer, a body that is no XML, a fault
    // other than the timeout and a status other than 200 without a fault all come back as
    // failures, so a caller that sees ok has a document to search.
    Result<Answer> post(const char* action, std::string_view shell_id, std::string_view option_set,
                        std::string_view body) {
        auto answer = send(action, shell_id, option_set, body, fetch_.timeout);
        if (!answer.ok) return fail(std::move(answer.error));
        const long status = answer.value.status_code;
        auto doc = xml::decode(std::move(answer.value.response), "The WinRM answer", answer.value.charset,
                               [status](Result<xml::Document> parsed) -> Result<xml::Document> {
                                   if (parsed.ok) return parsed;
                                   // An unreadable body under an error status is reported by that
                                   // status, which says more than the parser's complaint about,
                                   // say, an HTML error page.
                                   if (status != 200)
                                       return fail(fmt::format("WinRM answered {} without a SOAP fault", status));
                                   return fail(fmt::format("The WinRM answer is no XML: {}", parsed.error));
                               });
        if (!doc.ok) return fail(std::move(doc.error));
        Answer out{std::move(doc.value)};
        // The fault is looked for whatever the HTTP status is, so one delivered with 200 is not
        // mistaken for a result.
        if (auto fault = find_local(out.doc->document_element(), "Fault")) {
            bool timed_out = false;
            // Either sign is enough: the numeric code on a WSManFault, or a Subcode whose text
            // ends in "TimedOut". Testing only the end lets "w:TimedOut" match under another
            // prefix as well.
            for (auto f : find_all_local(fault, "WSManFault")) timed_out = timed_out || attribute(f, "Code") == TIMED_OUT_CODE;
            if (auto sub = find_local(fault, "Subcode"))
                timed_out = timed_out || stripped(*out.doc, sub).ends_with("TimedOut");
            if (!timed_out) return fail(fmt::format("WinRM fault: {}", fault_text(*out.doc, fault)));
            out.timed_out = true;
        } else if (answer.value.status_code != 200) {
            return fail(fmt::format("WinRM answered {} without a SOAP fault", answer.value.status_code));
        }
        return ok(std::move(out));
    }

    // The request alone, its answer not read, within `timeout` seconds.
    Result<url::ExtendedResponse> send(const char* action, std::string_view shell_id, std::string_view option_set,
                                       std::string_view body, long long timeout) {
        // Works on a copy, so the body and the timeout of this request, such as the separate one
        // for a deletion, do not carry over to the next.
        auto options = fetch_;
        options.timeout = timeout;
        options.data = envelope(url_, action, shell_id, option_set, body);
        return url::fetch_extended(url_, options);
    }

private:
    std::string url_;
    url::FetchOptions fetch_;
};

// The host as the messages name it.
std::string host_of(const Options& options) { return url::shown(options.WINRM_HOSTNAME.value_or("")); }

// Names and values are written as they are, without escaping, so pass only literals that hold no
// markup characters.
std::string option_set(std::initializer_list<std::pair<const char*, const char*>> items) {
    std::string out = "<w:OptionSet>";
    for (const auto& [name, value] : items) out += fmt::format("<w:Option Name=\"{}\">{}</w:Option>", name, value);
    return out + "</w:OptionSet>";
}

Result<url::FetchOptions> fetch_options(const Options& options) {
    url::FetchOptions fetch;
    fetch.timeout = REQUEST_TIMEOUT;
    fetch.encoding = url::Encoding::Text;
    fetch.method = "POST";
    // SOAP faults arrive under these statuses, and post needs their bodies to tell a timeout from
    // a real error.
    fetch.read_status = {400, 500};
    fetch.to_text = false;  // the answers are XML, read by their charset
    fetch.header = {{"Content-Type", "application/soap+xml;charset=UTF-8"}};
    const std::string who = user(options);
    const std::string password = options.WINRM_PASSWORD.value_or("");
    if (options.WINRM_TRANSPORT == "basic") {
        fetch.header.push_back(url::basic_auth(who, password));
    } else {
        // NTLM and Negotiate authenticate the connection in a handshake, so the credentials go
        // along as fields instead of a ready header. Whatever is neither basic nor kerberos counts
        // as ntlm here; run calls endpoint first, which turns unknown names away.
        fetch.connection_auth =
            options.WINRM_TRANSPORT == "kerberos" ? url::ConnectionAuth::Negotiate : url::ConnectionAuth::Ntlm;
        fetch.connection_auth_user = who;
        fetch.connection_auth_password = password;
    }
    return ok(std::move(fetch));
}

// Starts the command in the shell and receives its output until it is
// done, within the run's deadline and MAX_OUTPUT_BYTES.
Result<powershell::PsRunResult> run_in_shell(Session& session, const std::string& shell_id, std::string_view command,
                                             const std::vector<std::string>& arguments, const std::string& host) {
    std::string line = fmt::format("<rsp:CommandLine><rsp:Command>{}</rsp:Command>", escape(command));
    for (const auto& a : arguments) line += fmt::format("<rsp:Arguments>{}</rsp:Arguments>", escape(a));
    line += "</rsp:CommandLine>";
    auto started = session.post(
        ACTION_COMMAND, shell_id,
        option_set({{"WINRS_CONSOLEMODE_STDIN", "TRUE"}, {"WINRS_SKIP_CMD_SHELL", "FALSE"}}), line);
    if (!started.ok) return fail(std::move(started.error));
    std::string command_id;
    if (auto id = find_local(started.value.doc->document_element(), "CommandId"))
        command_id = stripped(*started.value.doc, id);
    // Receive and Signal must name the command, so without its id there is nothing to go on with.
    if (command_id.empty()) return fail("The WinRM host started the command but sent no CommandId");
    if (command_id.size() > MAX_ID_BYTES)
        return fail(fmt::format("The WinRM host sent a CommandId of more than {} bytes", MAX_ID_BYTES));

    powershell::PsRunResult result;
    const std::string receive = fmt::format(
        "<rsp:Receive><rsp:DesiredStream CommandId=\"{}\">stdout stderr</rsp:DesiredStream></rsp:Receive>",
        escape(command_id));
    // Past the run's deadline the run ends before the next Receive.
    const deadline::Wait waiting("the end of the command on " + host);
    int idle = 0;
    // `progress` starts as true so that the first pass counts no idle answer. Were IDLE_RECEIVES
    // 3, three answers without output would raise `idle` to 1, 2 and 3 on the second, third and
    // fourth pass, and the fourth would fail before sending another Receive.
    for (bool done = false, progress = true; !done;) {
        waiting.end_if_run_over();
        idle = progress ? 0 : idle + 1;
        if (idle >= IDLE_RECEIVES)
            return fail(fmt::format("The WinRM host did not end the command: {} answers in a row brought neither "
                                    "output nor its end",
                                    IDLE_RECEIVES));
        progress = false;
        auto answer = session.post(ACTION_RECEIVE, shell_id, {}, receive);
        if (!answer.ok) return fail(std::move(answer.error));
        // `progress` is still false here, so a timeout counts as an idle answer. Output in a later
        // answer sets the count back to 0.
        if (answer.value.timed_out) continue;
        xml::Parsed& doc = *answer.value.doc;
        const auto root = doc.document_element();
        for (auto stream : find_all_local(root, "Stream")) {
            const auto id = attribute(stream, "CommandId");
            // Output marked for another command is skipped, while a stream without a CommandId is
            // taken as belonging to this one.
            if (!id.empty() && id != command_id) continue;
            const auto name = attribute(stream, "Name");
            // A stream of another name gets a null target: its text must still decode and counts
            // as progress, but it is not kept.
            std::string* out = name == "stdout"   ? &result.stdout_text
                               : name == "stderr" ? &result.stderr_text
                                                  : nullptr;
            // The Base64 text is read where it is in the answer (a copy
            // counts in the answer's budget while it is decoded), and the
            // output is held to its bound before it is made.
            std::optional<std::string> bytes;
            {
                const xml::HeldText text(stream, doc.budget);
                // The bound covers both streams together over the whole command, not a single
                // answer, and it is tested on the decoded size before the memory for it is taken.
                if (out && result.stdout_text.size() + result.stderr_text.size() + base64::decoded_size(*text) >
                               MAX_OUTPUT_BYTES)
                    return fail(fmt::format("The WinRM host sent more than {} MiB of output", MAX_OUTPUT_BYTES >> 20));
                bytes = base64::decode(*text);
            }
            if (!bytes) return fail("The WinRM host sent output that is no Base64");
            progress = progress || !bytes->empty();
            if (!out) continue;
            // The first piece is moved in, which spares a second copy of what may be a large
            // output.
            if (out->empty())
                *out = std::move(*bytes);
            else
                *out += *bytes;
        }
        // The state is read after the streams, because one answer can bring the last output
        // together with the end of the command.
        if (auto state = find_local(root, "CommandState"); state && attribute(state, "State") == STATE_DONE) {
            done = true;
            const auto code = find_local(state, "ExitCode");
            const auto retc = base::to_integer<int>(stripped(doc, code));
            // An end without a readable number is an error, so that retc is not handed on without
            // the host having set it.
            if (!retc) return fail("The WinRM host ended the command without a valid exit code");
            result.retc = *retc;
        }
    }
    (void)session.post(ACTION_SIGNAL, shell_id, {},
                       fmt::format("<rsp:Signal CommandId=\"{}\"><rsp:Code>{}</rsp:Code></rsp:Signal>",
                                   escape(command_id), SIGNAL_TERMINATE));
    // The outcome of the Signal is dropped, since output and exit code are already complete. The
    // failures above return without a Signal and leave the cleanup to the deletion in run.
    return ok(std::move(result));
}

Result<powershell::PsRunResult> run(const Options& options, std::string_view command,
                                    const std::vector<std::string>& arguments) {
    // Transport, credentials and URL are checked before the first request, so a wrong setting
    // fails without contacting the host.
    auto url = endpoint(options);
    if (!url.ok) return fail(std::move(url.error));
    auto fetch = fetch_options(options);
    if (!fetch.ok) return fail(std::move(fetch.error));
    Session session(url.value, std::move(fetch.value));

    // There is no shell yet, so the shell id is empty and the envelope carries no selector. Code
    // page 65001 asks for UTF-8 output.
    auto created = session.post(
        ACTION_CREATE, {}, option_set({{"WINRS_NOPROFILE", "FALSE"}, {"WINRS_CODEPAGE", "65001"}}),
        "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
        "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>");
    if (!created.ok) return fail(std::move(created.error));
    std::string shell_id;
    xml::Parsed& shell = *created.value.doc;
    if (auto id = find_local(shell.document_element(), "ShellId")) shell_id = stripped(shell, id);
    // When there is no ShellId element, the id is taken from the selector that refers to the new
    // shell; if several carry that name, the last one counts.
    if (shell_id.empty())
        for (auto selector : find_all_local(shell.document_element(), "Selector"))
            if (attribute(selector, "Name") == "ShellId") shell_id = stripped(shell, selector);
    if (shell_id.empty()) return fail("The WinRM host created a shell but sent no ShellId");
    if (shell_id.size() > MAX_ID_BYTES)
        return fail(fmt::format("The WinRM host sent a ShellId of more than {} bytes", MAX_ID_BYTES));

    Result<powershell::PsRunResult> result;
    try {
        result = run_in_shell(session, shell_id, command, arguments, host_of(options));
    } catch (...) {
        // Also when the run ends here (its deadline, an answer nested too
        // deep), the shell is not left on the host. The run's message goes
        // out first, whatever becomes of the deletion.
        std::fflush(stdout);
        (void)session.send(ACTION_DELETE, shell_id, {}, {}, DELETE_TIMEOUT);
        throw;
    }
    (void)session.send(ACTION_DELETE, shell_id, {}, {}, DELETE_TIMEOUT);
    // A failed result also gets here, after the deletion. What became of the deletion does not
    // change what the caller sees.
    return result;
}

// Appends the UTF-16LE form of a code point.
void put_utf16le(std::string& out, std::uint32_t cp) {
    // Writes one 16-bit unit, low byte first.
    auto unit = [&out](std::uint32_t u) {
        out += char(u & 0xff);
        out += char(u >> 8 & 0xff);
    };
    // Code points above U+FFFF become a surrogate pair. For U+1F600 the rest is 0xF600, which
    // gives the units D83D and DE00 and so the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xd800 + (cp >> 10));
        unit(0xdc00 + (cp & 0x3ff));
    } else {
        unit(cp);
    }
}

// "_x000D_" and friends of serialised PowerShell strings, decoded and
// appended to `out`; they take no more than they did.
void decode_escapes(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) {
        // An escape is exactly seven characters: "_x", four hex digits and "_". The length test
        // comes first, so the later indexes stay inside the text, and a cut-off "_x00" at the end
        // is copied as it stands.
        if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
            const auto hex = text.substr(i + 2, 4);
            unsigned value = 0;
            bool good = true;
            for (const char c : hex) {
                value <<= 4;
                if (c >= '0' && c <= '9') value |= unsigned(c - '0');
                else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
                else good = false;
            }
            if (good) {
                txt::append_utf8(out, char32_t(value));
                // Skipping the whole escape keeps its result from being decoded again:
                // "_x005F_x000D_" becomes the literal text "_x000D_", not a carriage return.
                i += 7;
                continue;
            }
        }
        out += text[i++];
    }
}

}  // namespace

void add_options(argparse::Parser& parser, Options& options) {
    parser.option({"--winrm-domain"}, &options.WINRM_DOMAIN, "WinRM Domain Name. Default: %(default)s");
    parser.option({"--winrm-hostname"}, &options.WINRM_HOSTNAME,
                  "Target Windows computer on which the Windows commands are to be executed, or the URL "
                  "of its WinRM endpoint. Default: %(default)s");
    parser.option({"--winrm-password"}, &options.WINRM_PASSWORD, "WinRM Account Password. Default: %(default)s");
    // The same names are tested in endpoint and mapped in fetch_options, so a new transport has to
    // be added in all three places.
    parser.option({"--winrm-transport"}, &options.WINRM_TRANSPORT, "WinRM transport type. Default: %(default)s")
        .choices({"basic", "ntlm", "kerberos"});
    parser.option({"--winrm-username"}, &options.WINRM_USERNAME, "WinRM Account Name. Default: %(default)s");
}

// Tells only whether the url layer loads; no option is looked at, so it says nothing about a given
// host.
bool have_winrm() { return url::load().ok; }

std::string user(const Options& options) {
    std::string who = options.WINRM_USERNAME.value_or("");
    // The domain is appended, so "monitor" with the domain "corp" becomes "monitor@corp". An empty
    // domain adds nothing.
    if (options.WINRM_DOMAIN && !options.WINRM_DOMAIN->empty()) who += "@" + *options.WINRM_DOMAIN;
    return who;
}

// Turns the host option into the URL to post to, and refuses combinations that cannot or must not
// be sent. "win01" becomes an https URL with the default port and the path /wsman.
Result<std::string> endpoint(const Options& options) {
    if (!options.WINRM_HOSTNAME || options.WINRM_HOSTNAME->empty()) return fail("No WinRM host is given.");
    const std::string& host = *options.WINRM_HOSTNAME;
    std::string url;
    if (url::is_web(host)) {
        url = host;
        // A URL that goes no further than the host gets the usual path, while one with its own
        // path is kept as written.
        if (http_wire::read_url(url).rest.empty()) url += "/wsman";
    } else if (host.find('/') != std::string::npos || host.find_first_of(" \t\r\n") != std::string::npos) {
        return fail(fmt::format("The WinRM host \"{}\" is neither a host name nor a URL.", url::shown(host)));
    } else {
        // A host with its port ("win01:5986", "[fd00::7]:5986") keeps it; a
        // name or an address alone gets the HTTPS port.
        const bool with_port = http_wire::read_url(host).port.has_value();
        url = url::origin("https", host, with_port ? "" : std::to_string(HTTPS_PORT)) + "/wsman";
    }
    const std::string& transport = options.WINRM_TRANSPORT;
    if (transport != "basic" && transport != "ntlm" && transport != "kerberos")
        return fail(fmt::format("Unknown WinRM transport \"{}\".", txt::printable(transport)));
    if (transport == "basic" && txt::iequals(url.substr(0, 7), "http://"))
        return fail(fmt::format("Refusing Basic authentication over plain HTTP to {}: the password would "
                                "travel in clear. Use https:// or the ntlm or kerberos transport.",
                                url::shown(url)));
    // Only the presence of the two options is tested, so an empty password passes. Kerberos may go
    // without them, and fetch_options then passes empty strings.
    if (transport != "kerberos" && (!options.WINRM_USERNAME || !options.WINRM_PASSWORD))
        return fail(fmt::format("The WinRM transport {} needs --winrm-username and --winrm-password.", transport));
    return ok(std::move(url));
}

// Converts a UTF-8 script to Base64 of its UTF-16LE form, which is what PowerShell's
// -encodedcommand takes: "hi" becomes the bytes 68 00 69 00 and then "aABpAA==".
std::string encode_ps(std::string_view script) {
    std::string utf16;
    // Twice the input is enough: an ASCII byte or a replaced byte gives two bytes, and longer
    // sequences give at most as many as twice their length.
    utf16.reserve(script.size() * 2);
    for (std::size_t i = 0; i < script.size();) {
        const auto c = static_cast<unsigned char>(script[i]);
        // The fallback is the replacement character for a single byte. A sequence that fails the
        // tests below thus loses only its first byte, and reading resumes at the next one.
        std::uint32_t cp = 0xfffd;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // Stray continuation bytes and the leads C0 and C1, which could only start overlong
            // forms, get 0 and are replaced.
            const std::size_t need = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            if (need && i + need <= script.size()) {
                // The lead byte gives its low bits and each further byte six more: E2 80 99 goes
                // through 0x2 and 0x80 to 0x2019, the right single quote.
                std::uint32_t v = need == 2 ? c & 0x1f : need == 3 ? c & 0x0f : c & 0x07;
                bool good = true;
                for (std::size_t k = 1; k < need; ++k) {
                    const auto b = static_cast<unsigned char>(script[i + k]);
                    good = good && (b & 0xc0) == 0x80;
                    v = v << 6 | (b & 0x3f);
                }
                // Rejects values written longer than needed: E0 80 AF would yield 0x2F, which is
                // below 0x800. Two-byte forms need no test, as their leads start at C2.
                const bool shortest = (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000) || need == 2;
                if (good && shortest && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
                    cp = v;
                    len = need;
                }
            }
        }
        put_utf16le(utf16, cp);
        i += len;
    }
    return base64::encode(utf16);
}

std::string clixml_errors(std::string_view text) {
    constexpr std::string_view MARK = "#< CLIXML";
    // Without the mark the text is ordinary error output and is returned unchanged.
    if (!text.starts_with(MARK)) return std::string(text);
    // The error texts count in the budget of the document they come from,
    // what is made of them too; past it the text stays as it came.
    auto errors = xml::decode(
        std::string(text.substr(MARK.size())), "The error text of the command", {},
        [](Result<xml::Document> doc) -> Result<std::string> {
            if (!doc.ok) return fail(std::move(doc.error));
            xml::Parsed& records = *doc.value;
            jsonpath::Budget& budget = records.budget;
            std::string out;
            bool strings = false;
            for (auto s : find_all_local(records.document_element(), "S")) {
                strings = true;
                // Other records, such as warnings, are left out but have already set `strings`. A
                // document holding only those therefore gives an empty text, not the raw XML.
                if (attribute(s, "S") != "Error") continue;
                const xml::HeldText error(s, budget);
                if (out.size() + error->size() > out.capacity()) {
                    // At least doubling keeps the number of reallocations low: with 1000 bytes
                    // held in a capacity of 1000, a text of 24 more raises the capacity to 2000,
                    // not 1024.
                    const std::size_t capacity = std::max(out.size() + error->size(), 2 * out.capacity());
                    // The new buffer is charged before the old one is released, because both exist
                    // while reserve copies.
                    budget.charge(jsonpath::Budget::text(capacity));
                    budget.release(jsonpath::Budget::text(out.capacity()));
                    out.reserve(capacity);
                }
                decode_escapes(*error, out);
            }
            if (!strings) return fail("no error records");
            return ok(std::move(out));
        });
    // Text that does not parse, or holds no S element at all, comes back whole with its mark, so
    // the error output is not lost.
    return errors.ok ? std::move(errors.value) : std::string(text);
}

Result<powershell::PsRunResult> run_ps(const Options& options, std::string_view script) {
    auto result = run(options, "powershell", {"-encodedcommand", encode_ps(script)});
    // The argument is a view of the very string being replaced. That works because clixml_errors
    // returns a string of its own before the assignment starts.
    if (result.ok) result.value.stderr_text = clixml_errors(result.value.stderr_text);
    return result;
}

// The parameters are escaped for XML only, so quoting for the program that reads them is up to the
// caller. Unlike in run_ps, stderr stays as the host sent it.
Result<powershell::PsRunResult> run_cmd(const Options& options, std::string_view command,
                                        const std::vector<std::string>& parameters) {
    return run(options, command, parameters);
}

}  // namespace lib::winrm
