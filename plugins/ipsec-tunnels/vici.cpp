/*
 * Translates between JSON objects and the IKE daemon's binary messages and carries them over one
 * UNIX socket connection. An outgoing object is flattened recursively into elements, framed as a
 * packet and written in as many pieces as the socket takes. Incoming bytes go the other way: the
 * length, the body, its type and name, and last the elements, which a stack of open sections turns
 * back into nested objects. Unencodable input throws std::invalid_argument, while malformed bytes
 * from the daemon and socket errors come back as failed results.
 */
#include "plugins/ipsec-tunnels/vici.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/cli/deadline.hpp"
#include "lib/core/txt.hpp"

namespace lib::vici {

namespace {

using Json = nlohmann::ordered_json;

// The length has a single byte, so a longer name would wrap around and shift everything after it.
void put_name(std::string& out, std::string_view name) {
    if (name.size() > 255) throw std::invalid_argument(fmt::format("VICI name longer than 255 bytes: {}", name));
    out += static_cast<char>(name.size());
    out += name;
}

// Writes the high length byte first: 300 bytes give 1 and 44, as 300 = 1 * 256 + 44.
void put_value(std::string& out, std::string_view value) {
    if (value.size() > 65535) throw std::invalid_argument("VICI value longer than 65535 bytes");
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
}

// Strings are taken out directly because dump() would add quotes and escapes. Other scalars go
// through dump(), so 5 becomes "5" and a null member becomes "null".
std::string scalar_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() || value.is_array())
        throw std::invalid_argument("a VICI list holds texts only");
    return value.dump();
}

// Calls itself for nested objects. The start and end elements are written around the nested call,
// so the outermost object has none, which is what decode_message expects of its root.
void encode_section(std::string& out, const Json& section) {
    for (const auto& [key, value] : section.items()) {
        if (value.is_object()) {
            out += static_cast<char>(Element::SectionStart);
            put_name(out, key);
            encode_section(out, value);
            out += static_cast<char>(Element::SectionEnd);
        } else if (value.is_array()) {
            out += static_cast<char>(Element::ListStart);
            put_name(out, key);
            for (const auto& item : value) {
                out += static_cast<char>(Element::ListItem);
                put_value(out, scalar_text(item));
            }
            out += static_cast<char>(Element::ListEnd);
        } else {
            out += static_cast<char>(Element::KeyValue);
            put_name(out, key);
            put_value(out, scalar_text(value));
        }
    }
}

// Reads from a message, failing with a text that says where it ended short.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] bool done() const { return pos_ >= bytes_.size(); }
    [[nodiscard]] std::size_t pos() const { return pos_; }
    bool byte(std::uint8_t& out) {
        if (pos_ + 1 > bytes_.size()) return false;
        out = static_cast<std::uint8_t>(bytes_[pos_++]);
        return true;
    }
    // The && makes sure the length is read before take() uses it. After a failure the position may
    // already be past the length byte, so callers give up instead of retrying.
    bool name(std::string& out) {
        std::uint8_t length = 0;
        return byte(length) && take(length, out);
    }
    bool value(std::string& out) {
        std::uint8_t high = 0;
        std::uint8_t low = 0;
        return byte(high) && byte(low) && take((std::size_t{high} << 8) | low, out);
    }
    // Cannot throw, because byte() and take() check the size before they advance and pos_
    // therefore stays within it.
    [[nodiscard]] std::string_view rest() const { return bytes_.substr(pos_); }

private:
    bool take(std::size_t length, std::string& out) {
        if (pos_ + length > bytes_.size()) return false;
        out.assign(bytes_.substr(pos_, length));
        pos_ += length;
        return true;
    }
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Encoder and decoder both ask here whether a name follows the type. If they disagreed, the name
// would be read as part of the message.
bool named(PacketType type) {
    return type == PacketType::CmdRequest || type == PacketType::EventRegister ||
           type == PacketType::EventUnregister || type == PacketType::Event;
}

std::string errno_text(int err) { return fmt::format("{} {}", err, std::strerror(err)); }

}  // namespace

std::string encode_message(const Json& message) {
    std::string out;
    if (message.is_null()) return out;
    if (!message.is_object()) throw std::invalid_argument("a VICI message is an object");
    encode_section(out, message);
    return out;
}

Result<Json> decode_message(std::string_view bytes) {
    Json root = Json::object();
    // The innermost open section is at the back and the root stays at the bottom. ordered_json
    // keeps members in a vector that can move them as it grows, but a section gets no new members
    // while a child of it is open, so these pointers stay valid. `list` relies on the same rule.
    std::vector<Json*> sections{&root};
    Json* list = nullptr;
    Reader in(bytes);
    while (!in.done()) {
        // Errors give the offset of the element's type byte, not the place inside it where the
        // bytes ran out.
        const std::size_t at = in.pos();
        std::uint8_t type = 0;
        (void)in.byte(type);
        std::string name;
        std::string value;
        const auto truncated = [&] {
            return fail(fmt::format("Malformed VICI message: element at byte {} is truncated", at));
        };
        const auto misplaced = [&](std::string_view what) {
            return fail(fmt::format("Malformed VICI message: {} at byte {}", what, at));
        };
        switch (static_cast<Element>(type)) {
        case Element::SectionStart:
            if (list) return misplaced("section inside a list");
            if (!in.name(name)) return truncated();
            // The root takes one entry, so 100 sections can be open and the 101st is refused. This
            // also bounds the recursion if the result is encoded again.
            if (sections.size() > 100) return misplaced("sections nested deeper than 100 levels");
            // A repeated name replaces the earlier value but keeps its place in the order; the
            // same holds for pairs and lists.
            sections.push_back(&((*sections.back())[name] = Json::object()));
            break;
        case Element::SectionEnd:
            if (list) return misplaced("section end inside a list");
            if (sections.size() == 1) return misplaced("section end without a section");
            sections.pop_back();
            break;
        case Element::KeyValue:
            if (list) return misplaced("key-value pair inside a list");
            if (!in.name(name) || !in.value(value)) return truncated();
            (*sections.back())[name] = value;
            break;
        case Element::ListStart:
            if (list) return misplaced("list inside a list");
            if (!in.name(name)) return truncated();
            list = &((*sections.back())[name] = Json::array());
            break;
        case Element::ListItem:
            if (!list) return misplaced("list item outside a list");
            if (!in.value(value)) return truncated();
            list->push_back(value);
            break;
        case Element::ListEnd:
            if (!list) return misplaced("list end without a list");
            list = nullptr;
            break;
        default:
            return misplaced(fmt::format("unknown element type {}", type));
        }
    }
    // The loop ends without complaint when the bytes run out between two elements, so anything
    // still open is caught here.
    if (list || sections.size() != 1) return fail("Malformed VICI message: a section or list is not closed");
    return ok(std::move(root));
}

// The body is built first because the length in front counts type, name and message together. A
// name set on a type that carries none is dropped.
std::string encode_packet(const Packet& packet) {
    std::string body;
    body += static_cast<char>(packet.type);
    if (named(packet.type)) put_name(body, packet.name);
    body += packet.message;
    if (body.size() > MAX_PACKET_BYTES) throw std::invalid_argument("VICI packet too large");
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
    return out + body;
}

Result<Packet> decode_packet(std::string_view bytes) {
    Reader in(bytes);
    std::uint8_t type = 0;
    if (!in.byte(type)) return fail("Malformed VICI packet: empty");
    // The type values run from 0 to 7 without a gap, so this one bound ensures that the cast
    // yields a declared type.
    if (type > static_cast<std::uint8_t>(PacketType::Event))
        return fail(fmt::format("Malformed VICI packet: unknown packet type {}", type));
    Packet packet;
    packet.type = static_cast<PacketType>(type);
    if (named(packet.type) && !in.name(packet.name)) return fail("Malformed VICI packet: truncated name");
    packet.message = std::string(in.rest());
    return ok(std::move(packet));
}

Session::~Session() {
    if (fd_ >= 0) ::close(fd_);
}

// Setting the other descriptor to -1 keeps its destructor from closing the connection that now
// belongs here.
Session::Session(Session&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

// Closes the connection held so far before taking over the other. Without the self check,
// assigning a session to itself would close its own descriptor and then lose it.
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        timeout_ = other.timeout_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

Result<Session> Session::open(const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must stay below that of sun_path to leave a terminating zero, which is already
    // there because `address` starts out zeroed.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return fail(fmt::format("VICI socket path \"{}\" is empty or too long", txt::printable(path)));
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Could not open a UNIX socket: {}", errno_text(errno)));
    // The session owns the descriptor from here on, so a failed connect closes it through the
    // destructor.
    Session session(fd, timeout, txt::printable(path));
    // A UNIX socket's connect waits only while the daemon's backlog is full.
    const deadline::Label waiting(fmt::format("the connection to {}", session.path_));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(fmt::format("Could not connect to \"{}\": {}", txt::printable(path), errno_text(errno)));
    return ok(std::move(session));
}

Result<Done> Session::send(const Packet& packet) {
    // This may throw, but before the first byte is written, so a refused packet leaves the stream
    // untouched.
    const std::string bytes = encode_packet(packet);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Each pass makes a new wait, so the session's timeout applies to each piece and not to
        // the whole packet.
        const deadline::Wait wait(fmt::format("the connection to {}", path_), own_seconds());
        if (!deadline::ready(fd_, POLLOUT, wait)) return fail("Timed out sending to the VICI socket.");
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. MSG_DONTWAIT
        // leaves the waiting to deadline::ready; if the socket is no longer writable, EAGAIN leads
        // to another wait. After a partial send of 5 out of 13 bytes, the next call starts at
        // offset 5 with 8 left.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(fmt::format("Could not send to the VICI socket: {}", errno_text(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    return ok();
}

Result<Packet> Session::receive() {
    // A stream socket may deliver a packet in several pieces, so this repeats recv until `length`
    // bytes have arrived.
    const auto read_exactly = [this](std::size_t length, std::string& out) -> Result<Done> {
        out.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const deadline::Wait wait(fmt::format("the answer of {}", path_), own_seconds());
            if (!deadline::ready(fd_, POLLIN, wait)) return fail("Timed out waiting for the VICI socket.");
            const ssize_t n = ::recv(fd_, out.data() + got, length - got, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return fail(fmt::format("Could not read from the VICI socket: {}", errno_text(errno)));
            }
            if (n == 0) return fail("The VICI socket was closed in the middle of an answer.");
            got += static_cast<std::size_t>(n);
        }
        return ok();
    };
    std::string header;
    if (auto r = read_exactly(4, header); !r.ok) return fail(r.error);
    std::size_t length = 0;
    // Where char is signed, a byte of 0x80 or more would spread its sign over the higher bits
    // without the cast. The header 0 0 1 44 gives 300.
    for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
    // Checked before the body is allocated, so a bad length cannot ask for a huge buffer. Zero is
    // refused because a packet has at least its type byte.
    if (length == 0 || length > MAX_PACKET_BYTES)
        return fail(fmt::format("Malformed VICI packet: length {}", length));
    std::string body;
    if (auto r = read_exactly(length, body); !r.ok) return fail(r.error);
    return decode_packet(body);
}

// Takes the very next packet as the reply, so it belongs before a command or after its response,
// not while events are still arriving.
Result<Done> Session::event_control(PacketType type, std::string_view event) {
    if (auto r = send({type, std::string(event), {}}); !r.ok) return r;
    auto answer = receive();
    if (!answer.ok) return fail(answer.error);
    if (answer.value.type == PacketType::EventUnknown)
        return fail(fmt::format("The IKE daemon knows no event \"{}\".", event));
    if (answer.value.type != PacketType::EventConfirm)
        return fail(fmt::format("Unexpected VICI packet type {} instead of an event confirmation",
                                static_cast<int>(answer.value.type)));
    return ok();
}

Result<Json> Session::request(std::string_view command, const Json& message) {
    if (auto r = send({PacketType::CmdRequest, std::string(command), encode_message(message)}); !r.ok)
        return fail(r.error);
    auto answer = receive();
    if (!answer.ok) return fail(answer.error);
    if (answer.value.type == PacketType::CmdUnknown)
        return fail(fmt::format("The IKE daemon knows no command \"{}\".", command));
    if (answer.value.type != PacketType::CmdResponse)
        return fail(fmt::format("Unexpected VICI packet type {} instead of a response",
                                static_cast<int>(answer.value.type)));
    // A response without message bytes decodes to an empty object, not to null.
    return decode_message(answer.value.message);
}

Result<std::vector<Json>> Session::streamed(std::string_view command, std::string_view event,
                                            const Json& message) {
    // The confirmation is awaited before the command goes out; the loop below would refuse it as
    // an unexpected packet.
    if (auto r = event_control(PacketType::EventRegister, event); !r.ok) return fail(r.error);
    if (auto r = send({PacketType::CmdRequest, std::string(command), encode_message(message)}); !r.ok)
        return fail(r.error);
    std::vector<Json> items;
    for (;;) {
        auto packet = receive();
        if (!packet.ok) return fail(packet.error);
        if (packet.value.type == PacketType::Event) {
            // Events of other names are skipped without decoding, so a malformed one among them
            // does not end the collection.
            if (packet.value.name != event) continue;
            auto item = decode_message(packet.value.message);
            if (!item.ok) return fail(item.error);
            items.push_back(std::move(item.value));
            continue;
        }
        if (packet.value.type == PacketType::CmdUnknown)
            return fail(fmt::format("The IKE daemon knows no command \"{}\".", command));
        if (packet.value.type != PacketType::CmdResponse)
            return fail(fmt::format("Unexpected VICI packet type {} instead of a response",
                                    static_cast<int>(packet.value.type)));
        // Decoded just to catch a malformed response; its members are not passed on to the caller.
        if (auto response = decode_message(packet.value.message); !response.ok) return fail(response.error);
        break;
    }
    // If the event stayed registered, one could later arrive where request() expects its response
    // and make that fail.
    if (auto r = event_control(PacketType::EventUnregister, event); !r.ok) return fail(r.error);
    return ok(std::move(items));
}

}  // namespace lib::vici
