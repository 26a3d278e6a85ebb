// libFuzzer target for the answer parser and the other readers of outside
// text in lib::http_wire. Besides crashes and sanitizer findings it checks
// that an answer parses the same whether it arrives whole or in two pieces
// cut anywhere (the cut point is read from two bytes, so it reaches every
// byte of inputs up to 64 KiB), and that the limits hold.
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQMP_FUZZ=ON
//   cmake --build build-fuzz --target http_wire_fuzz && build-fuzz/bin/http_wire_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/http_wire.hpp"

namespace {

// Small limits, so that inputs of a few KiB reach them.
constexpr std::size_t LIMIT = 4096;
constexpr std::size_t HEADER_BYTES = 512;
constexpr std::size_t HEADER_LINES = 16;

struct Outcome {
    bool fed = false;
    bool complete = false;
    lib::http_wire::Exceeded exceeded = lib::http_wire::Exceeded::None;
    long status = 0;
    std::string body;
    std::vector<lib::http_wire::Header> headers;
    bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view first, std::string_view second, bool head) {
    lib::http_wire::Parser p(head, LIMIT, HEADER_BYTES, HEADER_LINES);
    Outcome o;
    o.fed = p.feed(first) && p.feed(second);
    o.complete = o.fed && p.finish();
    o.exceeded = p.exceeded();
    o.status = p.status();
    o.body = p.body();
    o.headers = p.headers();
    std::size_t header_bytes = 0;
    for (const auto& [name, value] : o.headers) header_bytes += name.size() + value.size();
    if (o.body.size() > LIMIT || o.headers.size() > HEADER_LINES || header_bytes > HEADER_BYTES ||
        (o.complete && p.failed()))
        std::abort();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool head = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t cut = ((std::size_t(data[1]) << 8) | data[2]) % (text.size() + 1);
    const Outcome whole = parse(text, {}, head);
    const Outcome split = parse(text.substr(0, cut), text.substr(cut), head);
    if (!(whole == split)) std::abort();

    (void)lib::http_wire::resolve("http://h:81/a/b?q#f", text);
    (void)lib::http_wire::read_url(text);
    (void)lib::http_wire::read_url_to_mask(text);
    lib::http_wire::for_each_url(text, [](std::size_t, const lib::http_wire::UrlParts&) {});
    (void)lib::http_wire::parse_target(text);
    (void)lib::http_wire::digest_challenge(text);
    (void)lib::http_wire::bypasses(text, "www.example.com");
    (void)lib::http_wire::bypasses(text, "10.1.2.3");
    return 0;
}
