// A client of strongSwan's VICI control interface: the IKE daemon's UNIX
// stream socket, over which it answers commands with messages of sections,
// key-value pairs and lists. Debian ships no header for the daemon's own
// client library, so the wire format lives here:
//
//   packet  = length (4 bytes, big-endian, the bytes after it) type (1 byte)
//             [name length (1 byte) name] [message]
//   message = elements: SECTION_START name | SECTION_END |
//             KEY_VALUE name value-length (2 bytes) value |
//             LIST_START name | LIST_ITEM value-length (2 bytes) value | LIST_END
//
// A message decodes into an nlohmann::ordered_json object that keeps the
// daemon's member order: sections are objects, lists arrays of texts, values
// texts holding the bytes as sent (not checked for UTF-8).
//
// Commands that stream their answer ("list-sas", "list-conns") send one
// event per item between the registration of the event and the command's
// response; Session::streamed collects them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/result.hpp"

namespace lib::vici {

inline constexpr const char* VERSION = "2026121501";

inline constexpr const char* DEFAULT_SOCKET = "/run/strongswan/charon.vici";

enum class PacketType : std::uint8_t {
    CmdRequest = 0,
    CmdResponse = 1,
    CmdUnknown = 2,
    EventRegister = 3,
    EventUnregister = 4,
    EventConfirm = 5,
    EventUnknown = 6,
    Event = 7,
};

enum class Element : std::uint8_t {
    SectionStart = 1,
    SectionEnd = 2,
    KeyValue = 3,
    ListStart = 4,
    ListItem = 5,
    ListEnd = 6,
};

// The largest packet either side sends (the daemon's own bound).
inline constexpr std::size_t MAX_PACKET_BYTES = std::size_t{512} * 1024;

struct Packet {
    PacketType type = PacketType::CmdResponse;
    std::string name;     // command or event name (the named types only)
    std::string message;  // encoded message (requests, responses, events)
};

// The encoded message of an object: nested objects become sections, arrays
// lists (their items written as text), other values key-value pairs (strings
// as they are, numbers and booleans as their JSON text). Throws
// std::invalid_argument for a name longer than 255 bytes, a value longer than
// 65535 bytes, or a list that holds an object or an array.
[[nodiscard]] std::string encode_message(const nlohmann::ordered_json& message);

// The object of an encoded message; the error names what is malformed
// (truncated element, unknown element type, unbalanced section or list).
[[nodiscard]] Result<nlohmann::ordered_json> decode_message(std::string_view bytes);

// A whole packet with its length in front. Throws std::invalid_argument for a
// name longer than 255 bytes or a packet beyond MAX_PACKET_BYTES.
[[nodiscard]] std::string encode_packet(const Packet& packet);

// A packet's bytes without the length in front.
[[nodiscard]] Result<Packet> decode_packet(std::string_view bytes);

// One connection to the daemon. Every wait for the daemon (sending, each
// read) ends after `timeout` with an error text, and at the run's deadline
// (lib/cli/deadline.hpp) at the latest: so a daemon that sends its answer a
// byte at a time ends the run there, naming "the answer of <socket>".
class Session {
public:
    Session() = default;  // not connected
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects to the UNIX socket at `path`.
    [[nodiscard]] static Result<Session> open(const std::string& path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a command and gives its response message.
    [[nodiscard]] Result<nlohmann::ordered_json> request(std::string_view command,
                                                         const nlohmann::ordered_json& message = {});

    // Registers `event`, sends the command, collects the message of every
    // such event until the response, and unregisters again.
    [[nodiscard]] Result<std::vector<nlohmann::ordered_json>> streamed(
        std::string_view command, std::string_view event, const nlohmann::ordered_json& message = {});

private:
    Session(int fd, std::chrono::milliseconds timeout, std::string path)
        : fd_(fd), timeout_(timeout), path_(std::move(path)) {}
    [[nodiscard]] double own_seconds() const { return std::chrono::duration<double>(timeout_).count(); }
    [[nodiscard]] Result<Done> send(const Packet& packet);
    [[nodiscard]] Result<Packet> receive();
    // Sends a registration or unregistration and waits for its confirmation.
    [[nodiscard]] Result<Done> event_control(PacketType type, std::string_view event);

    int fd_ = -1;
    std::chrono::milliseconds timeout_{};
    std::string path_;  // printable, for the deadline's message
};

}  // namespace lib::vici
