/*
 * Lists the network interfaces with their addresses and parses the traffic counters of
 * /proc/net/dev. read walks the linked list from getifaddrs, gathers the entries of one name into
 * one Interface, turns addresses and netmasks into text through text_of, and sorts the result by
 * name. The counters take a separate path: read_counters fetches the text from a Source and
 * parse_net_dev makes one record per line. The two results are not joined here; what they have in
 * common is the interface name.
 */
#include "lib/os/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lib::interfaces {

namespace {

// A null address gives an empty string. Any family other than AF_INET is read as an IPv6 address,
// so callers must pass one of these two. INET6_ADDRSTRLEN is long enough for the text of both.
std::string text_of(const sockaddr* address) {
    if (!address) return {};
    char buffer[INET6_ADDRSTRLEN] = "";
    const void* raw =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (!inet_ntop(address->sa_family, raw, buffer, sizeof buffer)) return {};
    return buffer;
}

}  // namespace

Result<std::vector<Interface>> read() {
    // getifaddrs allocates the list, which has to be released with freeifaddrs. Names and
    // addresses are copied into strings first, so the result does not depend on it.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return fail(fmt::format("Cannot list the network interfaces: {}", std::strerror(errno)));
    std::vector<Interface> found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The list has one entry per address, so a name can come up several times: an IPv4 and an
        // IPv6 entry for "lo" become one Interface with two addresses.
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const Interface& i) { return i.name == entry->ifa_name; });
        if (it == found.end()) it = found.insert(found.end(), Interface{entry->ifa_name, {}});
        const sockaddr* address = entry->ifa_addr;
        // This check comes after the insertion above, so an interface with no address, or with
        // addresses of other families only, is still listed.
        if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
        // The netmask has the family of the address even where its own
        // sa_family field is left 0.
        std::string netmask;
        if (entry->ifa_netmask) {
            // The mask is copied into a zeroed buffer with room for either family, so that its
            // family can be set for text_of without changing the list.
            sockaddr_storage mask{};
            std::memcpy(&mask, entry->ifa_netmask,
                        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            mask.ss_family = address->sa_family;
            netmask = text_of(reinterpret_cast<const sockaddr*>(&mask));
        }
        it->addresses.push_back({address->sa_family, text_of(address), std::move(netmask)});
    }
    freeifaddrs(list);
    // Names are compared byte by byte, so "eth10" comes before "eth2". The addresses within an
    // interface keep their order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Interface& a, const Interface& b) { return a.name < b.name; });
    return ok(std::move(found));
}

Result<std::vector<Counters>> parse_net_dev(std::string_view text) {
    std::vector<Counters> found;
    std::vector<std::string_view> words;
    // The kernel writes two header lines first. An interface's name may hold
    // "|" as they do ("p|pe"), so they are known by their place alone.
    for (int header = 0; header < 2 && !text.empty(); ++header) (void)procfs::next_line(text);
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        // The line is cut at the colon and not at blanks, because a large counter can follow it
        // directly, as in "eth0:123456789012 20".
        const auto colon = line.find(':');
        auto bad = [&](std::string_view why) {
            return fail(fmt::format("Cannot read the line \"{}\" of /proc/net/dev: {}", line, why));
        };
        if (colon == std::string_view::npos) {
            // An empty or blank line is passed over; other text without a colon is an error.
            if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
            return bad("no interface name");
        }
        std::string_view name = line.substr(0, colon);
        // For a name of nothing but blanks the search gives npos; std::min holds the cut to the
        // length of the name, since removing more than that is undefined.
        name.remove_prefix(std::min(name.size(), name.find_first_not_of(" \t")));
        procfs::split_words(line.substr(colon + 1), words);
        if (words.size() < 16) return bad(fmt::format("{} counters", words.size()));
        std::uint64_t n[16];
        // All sixteen numbers are checked, so a bad value fails the line even in a column that is
        // not kept.
        for (std::size_t i = 0; i < 16; ++i) {
            auto v = procfs::to_u64(words[i]);
            if (!v) return bad(fmt::format("\"{}\" is no count", words[i]));
            n[i] = *v;
        }
        // Columns 0 to 3 are bytes, packets, errors and drops received, and 8 to 11 the same for
        // sending. The order here must match the fields of Counters.
        found.push_back({std::string(name), n[0], n[1], n[2], n[3], n[8], n[9], n[10], n[11]});
    }
    return ok(std::move(found));
}

Result<std::vector<Counters>> read_counters(procfs::Source& source) {
    auto text = source.read("/proc/net/dev");
    if (!text.ok) return fail(std::move(text.error));
    return parse_net_dev(text.value);
}

}  // namespace lib::interfaces
