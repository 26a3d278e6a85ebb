/*
 * Checks the message and packet encoding against bytes written out by hand, then runs sessions
 * against a small daemon played by a thread. The thread reads the client's packets from a UNIX
 * socket in a temporary directory, records them and sends back what the test's callback returns.
 * Client and thread work in turn, since the session waits for each answer, and the tests use this
 * to read the recorded packets without a lock.
 */
#include "plugins/ipsec-tunnels/vici.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/run.hpp"

namespace {

using Json = nlohmann::ordered_json;
using lib::vici::Packet;
using lib::vici::PacketType;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// A message written out by hand: a key-value pair, a section holding a list,
// and a second pair after it.
const std::string WIRE = bytes({3, 1, 'b', 0, 2, 'v', '1',                       //
                                1, 3, 's', 'e', 'c',                              //
                                4, 2, 't', 's', 5, 0, 1, 'x', 5, 0, 2, 'y', 'z', 6,  //
                                2,                                                //
                                3, 1, 'a', 0, 0});

// The names come in the order b, sec, a, so a container that sorted them would fail both the dump
// and the encoding back to the same bytes. The last pair has length 0 and must decode to an empty
// text.
TEST(Vici, DecodesTheWireFormatKeepingMemberOrder) {
    const auto decoded = lib::vici::decode_message(WIRE);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.value.dump(), R"({"b":"v1","sec":{"ts":["x","yz"]},"a":""})");
    EXPECT_EQ(lib::vici::encode_message(decoded.value), WIRE);
}

// The number 5 goes out as the one-byte text "5". A null message gives no bytes, and a name of 256
// bytes is one more than its length byte can express.
TEST(Vici, EncodesNumbersAsTextAndRefusesNestedLists) {
    Json message;
    message["timeout"] = 5;
    message["noblock"] = "yes";
    EXPECT_EQ(lib::vici::encode_message(message),
              bytes({3, 7, 't', 'i', 'm', 'e', 'o', 'u', 't', 0, 1, '5', 3, 7, 'n', 'o', 'b', 'l', 'o', 'c',
                     'k', 0, 3, 'y', 'e', 's'}));
    EXPECT_EQ(lib::vici::encode_message(Json()), "");
    EXPECT_THROW((void)lib::vici::encode_message(Json::parse(R"({"l":[["x"]]})")), std::invalid_argument);
    EXPECT_THROW((void)lib::vici::encode_message(Json{{std::string(256, 'k'), "v"}}), std::invalid_argument);
}

// The offsets in the errors point at the offending type byte: the pair 3, 1, 'k', 0, 0 fills bytes
// 0 to 4, so the unknown 9 is at byte 5. Unclosed sections and lists show up at the end of the
// input and have no offset.
TEST(Vici, RefusesMalformedMessages) {
    const struct {
        const char* name;
        std::string wire;
        std::string error;
    } cases[] = {
        {"value longer than the message", bytes({3, 1, 'k', 0, 5, 'a'}),
         "Malformed VICI message: element at byte 0 is truncated"},
        {"name cut short", bytes({1, 4, 'a'}), "Malformed VICI message: element at byte 0 is truncated"},
        {"unknown element", bytes({3, 1, 'k', 0, 0, 9}), "Malformed VICI message: unknown element type 9 at byte 5"},
        {"section not closed", bytes({1, 1, 's'}), "Malformed VICI message: a section or list is not closed"},
        {"list not closed", bytes({4, 1, 'l', 5, 0, 0}), "Malformed VICI message: a section or list is not closed"},
        {"section end at the top", bytes({2}), "Malformed VICI message: section end without a section at byte 0"},
        {"item outside a list", bytes({5, 0, 0}), "Malformed VICI message: list item outside a list at byte 0"},
        {"pair inside a list", bytes({4, 1, 'l', 3, 1, 'k', 0, 0}),
         "Malformed VICI message: key-value pair inside a list at byte 3"},
    };
    for (const auto& c : cases) {
        const auto decoded = lib::vici::decode_message(c.wire);
        EXPECT_FALSE(decoded.ok) << c.name;
        EXPECT_EQ(decoded.error, c.error) << c.name;
    }
}

// The length 9 is one type byte, one name length byte and the seven letters of "version". A
// confirmation carries no name, so "ignored" is dropped and the length is 1.
TEST(Vici, FramesPackets) {
    EXPECT_EQ(lib::vici::encode_packet({PacketType::CmdRequest, "version", {}}),
              bytes({0, 0, 0, 9, 0, 7, 'v', 'e', 'r', 's', 'i', 'o', 'n'}));
    EXPECT_EQ(lib::vici::encode_packet({PacketType::EventConfirm, "ignored", {}}), bytes({0, 0, 0, 1, 5}));
    const auto event = lib::vici::decode_packet(bytes({7, 2, 'e', 'v', 3, 1, 'k', 0, 0}));
    ASSERT_TRUE(event.ok);
    EXPECT_EQ(event.value.type, PacketType::Event);
    EXPECT_EQ(event.value.name, "ev");
    EXPECT_EQ(event.value.message, bytes({3, 1, 'k', 0, 0}));
    // 8 is the first value after the last declared type, Event = 7.
    EXPECT_EQ(lib::vici::decode_packet(bytes({8})).error, "Malformed VICI packet: unknown packet type 8");
    EXPECT_EQ(lib::vici::decode_packet(bytes({0, 5, 'a'})).error, "Malformed VICI packet: truncated name");
}

// A stand-in of the daemon on a UNIX socket: it reads one packet at a time
// and answers each with the packets `answer` gives for it; after an empty
// one it closes the connection.
class FakeDaemon {
public:
    using Answer = std::function<std::vector<std::string>(const Packet&)>;
    // The socket is bound and listening before the thread starts, so a test can connect as soon as
    // the constructor returns, even if the thread has not reached accept yet.
    explicit FakeDaemon(Answer answer) : path_(dir_.path() + "/charon.vici") {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this, answer] {
            // Accepts a single connection; later ones stay in the listener's backlog and get no
            // answer.
            const int fd = ::accept(listener_, nullptr, nullptr);
            for (;;) {
                unsigned char header[4];
                // MSG_WAITALL waits for all four bytes, so a smaller result means that the client
                // closed or an error occurred, and the thread ends.
                if (::recv(fd, header, 4, MSG_WAITALL) != 4) break;
                const std::size_t length = (std::size_t{header[0]} << 24) | (header[1] << 16) |
                                           (header[2] << 8) | header[3];
                std::string body(length, '\0');
                if (::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) break;
                const auto packet = lib::vici::decode_packet(body);
                if (!packet.ok) break;
                // Recorded before the answer is sent, so a client that has its answer can rely on
                // the packet being in the list.
                received.push_back(packet.value);
                const auto replies = answer(packet.value);
                // A callback that returns no packets ends the connection too. The check also
                // guards back() below, which needs at least one element.
                if (replies.empty()) break;
                for (const auto& r : replies) (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                if (replies.back().empty()) break;
            }
            ::close(fd);
        });
    }
    // The shutdown wakes a thread still blocked in accept; recv on the failed descriptor then ends
    // its loop. A thread serving a connection stops when the client closes, so tests declare the
    // session after the daemon, which destroys it first and keeps the join from hanging.
    ~FakeDaemon() {
        ::shutdown(listener_, SHUT_RDWR);
        // Joined before the listener is closed, and before the members the thread uses through
        // `this` are destroyed.
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    std::vector<Packet> received;

private:
    // Must stay ahead of path_, whose initializer asks it for the directory.
    harness::TempDir dir_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

std::string packet(PacketType type, std::string name = {}, const Json& message = {}) {
    return lib::vici::encode_packet({type, std::move(name), lib::vici::encode_message(message)});
}

TEST(Vici, CollectsStreamedEventsUntilTheResponse) {
    FakeDaemon daemon([](const Packet& p) -> std::vector<std::string> {
        if (p.type == PacketType::EventRegister || p.type == PacketType::EventUnregister)
            return {packet(PacketType::EventConfirm)};
        // The event "other" between the two wanted ones checks that streamed() passes over foreign
        // names and still keeps the order of arrival.
        if (p.type == PacketType::CmdRequest && p.name == "list-sas")
            return {packet(PacketType::Event, "list-sa", {{"b", {{"state", "ESTABLISHED"}}}}),
                    packet(PacketType::Event, "other", {{"x", "1"}}),
                    packet(PacketType::Event, "list-sa", {{"a", {{"state", "CONNECTING"}}}}),
                    packet(PacketType::CmdResponse)};
        return {packet(PacketType::CmdUnknown)};
    });
    auto session = lib::vici::Session::open(daemon.path());
    ASSERT_TRUE(session.ok) << session.error;
    const auto sas = session.value.streamed("list-sas", "list-sa");
    ASSERT_TRUE(sas.ok) << sas.error;
    ASSERT_EQ(sas.value.size(), 2u);
    EXPECT_EQ(sas.value[0].dump(), R"({"b":{"state":"ESTABLISHED"}})");
    EXPECT_EQ(sas.value[1].dump(), R"({"a":{"state":"CONNECTING"}})");
    const auto unknown = session.value.request("no-such-command");
    EXPECT_EQ(unknown.error, "The IKE daemon knows no command \"no-such-command\".");
    // The listener's backlog completes this connect, as the thread accepts just once.
    session = lib::vici::Session::open(daemon.path());  // closes the first connection

    // The registration, the command, the unregistration and the unknown command make four; the
    // second connection adds none.
    ASSERT_EQ(daemon.received.size(), 4u);
    EXPECT_EQ(daemon.received[0].type, PacketType::EventRegister);
    EXPECT_EQ(daemon.received[0].name, "list-sa");
    EXPECT_EQ(daemon.received[1].name, "list-sas");
    EXPECT_EQ(daemon.received[2].type, PacketType::EventUnregister);
}

TEST(Vici, ReportsAnAnswerCutShortAndAMissingSocket) {
    FakeDaemon daemon([](const Packet&) -> std::vector<std::string> {
        // The whole packet has 11 bytes: 4 of length, 1 of type and 6 for the pair. Cut to 7, it
        // announces a body of 7 bytes but delivers 3, and the empty text after it makes the daemon
        // close the connection.
        return {packet(PacketType::CmdResponse, {}, {{"k", "v"}}).substr(0, 7), ""};
    });
    auto session = lib::vici::Session::open(daemon.path());
    ASSERT_TRUE(session.ok);
    EXPECT_EQ(session.value.request("version").error, "The VICI socket was closed in the middle of an answer.");

    const auto missing = lib::vici::Session::open("/nonexistent/charon.vici");
    EXPECT_EQ(missing.error, "Could not connect to \"/nonexistent/charon.vici\": 2 No such file or directory");
}

}  // namespace
